#!/usr/bin/env bash
# Builds everything and starts the system on its embedded defaults: CorvessaService on
# loopback and CorvessaClient (headless when there is no display). Data lives in ./run.
# Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh CorvessaClient Configure Pendview UpdateCorvessa Listforge CorvessaService
ROOT="$PWD"
BIN="$ROOT/build/bin"
RUN="${CORVESSA_RUN_DIR:-$ROOT/run}"
mkdir -p "$RUN/home" "$RUN/service"
export CORVESSA_BIN="$BIN"
export CORVESSA_HOME="$RUN/home"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export CORVESSA_HEADLESS=1 QT_QPA_PLATFORM=offscreen
  # The first run shows Configure after its port test; headless, nobody is there to close it.
  export CORVESSA_ANSWERS="${CORVESSA_ANSWERS:-Corvessa Configuration=EXIT}"
fi

SERVICE_PID=""
CLIENT_PID=""
stop_all() {
  trap - INT TERM EXIT
  [ -n "$CLIENT_PID" ] && kill -TERM "$CLIENT_PID" 2>/dev/null && wait "$CLIENT_PID" 2>/dev/null || true
  [ -n "$SERVICE_PID" ] && kill -TERM "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null || true
  echo "Corvessa stopped."
}
trap stop_all INT TERM EXIT

"$BIN/CorvessaService" --home "$RUN/service" > "$RUN/service.out" &
SERVICE_PID=$!
# The service names its ports once they are bound.
for _ in $(seq 1 100); do
  grep -q "listening" "$RUN/service.out" 2>/dev/null && break
  kill -0 "$SERVICE_PID" 2>/dev/null || { echo "CorvessaService did not start" >&2; exit 1; }
  sleep 0.1
done
SERVICE_LINE=$(head -n 1 "$RUN/service.out")

"$BIN/CorvessaClient" &
CLIENT_PID=$!

# Wait for the client's first start-up (port test, settings) to finish.
for _ in $(seq 1 300); do
  [ -f "$CORVESSA_HOME/CorvessaClient.Ini" ] && grep -qi '^\[PTEST\]' "$CORVESSA_HOME/CorvessaClient.Ini" && break
  kill -0 "$CLIENT_PID" 2>/dev/null || break
  sleep 0.1
done
sleep 1

cat <<INFO

Corvessa is running.
  service  : $SERVICE_LINE (data in $RUN/service)
  client   : CorvessaClient, data (settings, lists, error log) in $CORVESSA_HOME
INFO
if [ -f "$CORVESSA_HOME/FNAccounts.Ini" ] && grep -qi '^Installed=1' "$CORVESSA_HOME/FNAccounts.Ini"; then
  echo "  accounts :"
  awk -F= '/^\[/{name=$0} /^SMTP Port=/{smtp=$2} /^POP Port=/{pop=$2} /^Installed=1/{print "    " name "  POP3 on 127.0.0.1:" pop "  SMTP on 127.0.0.1:" smtp}' \
    "$CORVESSA_HOME/FNAccounts.Ini"
  echo "Point your e-mail program's POP3 and SMTP servers at those local ports."
else
  echo "  accounts : none yet. Add one (your provider's POP3/SMTP servers) with:"
  echo "      CORVESSA_HOME=$CORVESSA_HOME $BIN/Configure"
  echo "  then point your e-mail program at the local ports Configure shows (from 2500/2501)."
fi
echo "Press Ctrl-C to stop."
wait "$CLIENT_PID" || true
CLIENT_PID=""
