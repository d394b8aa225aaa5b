#!/usr/bin/env bash
# Builds everything and starts the system on its embedded defaults: CorvessaService on
# loopback and CorvessaClient (headless when there is no display). Data lives in ./run.
# Ctrl-C stops both.
#
#   bash scripts/run.sh [--autostart | --no-autostart]
#
# The client's first run passes Configure's port test, and Configure then offers to start the
# client when the desktop session starts (an entry in ~/.config/autostart). The quick start
# asks before keeping that entry; --autostart keeps it, --no-autostart leaves none. Without a
# terminal to ask, none is left.
set -euo pipefail
cd "$(dirname "$0")/.."
AUTOSTART=ask
for arg in "$@"; do
  case "$arg" in
    --autostart) AUTOSTART=yes ;;
    --no-autostart) AUTOSTART=no ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option '$arg' (use --autostart or --no-autostart)" >&2; exit 2 ;;
  esac
done
ROOT="$PWD"
# CORVESSA_BIN names a folder with the programs built elsewhere; otherwise they are built (or
# found up to date) in build/.
if [ -n "${CORVESSA_BIN:-}" ] && [ -x "$CORVESSA_BIN/CorvessaClient" ]; then
  BIN="$CORVESSA_BIN"
else
  bash scripts/build.sh CorvessaClient Configure Pendview UpdateCorvessa Listforge CorvessaService
  BIN="$ROOT/build/bin"
fi
RUN="${CORVESSA_RUN_DIR:-$ROOT/run}"
mkdir -p "$RUN/home" "$RUN/service"
export CORVESSA_BIN="$BIN"
export CORVESSA_HOME="$RUN/home"
# Qt wants a private runtime folder; without one each program starts with a warning.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$RUN/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export CORVESSA_HEADLESS=1 QT_QPA_PLATFORM=offscreen
  # The first run shows Configure after its port test; headless, nobody is there to close it.
  export CORVESSA_ANSWERS="${CORVESSA_ANSWERS:-Corvessa Configuration=EXIT}"
fi
ACCOUNTS="$CORVESSA_HOME/FNAccounts.Ini"
AUTOSTART_FILE="${XDG_CONFIG_HOME:-$HOME/.config}/autostart/Corvessa.desktop"

FIRST_RUN=no
[ -s "$ACCOUNTS" ] || FIRST_RUN=yes
HAD_AUTOSTART=no
[ -e "$AUTOSTART_FILE" ] && HAD_AUTOSTART=yes
if [ "$FIRST_RUN" = yes ] && [ "$AUTOSTART" = ask ] && [ "$HAD_AUTOSTART" = no ]; then
  if [ -t 0 ]; then
    read -r -p "Start Corvessa each time your desktop session starts? This writes $AUTOSTART_FILE [y/N] " reply || reply=""
    case "$reply" in [yY]*) AUTOSTART=yes ;; *) AUTOSTART=no ;; esac
  else
    AUTOSTART=no
  fi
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

# The client says on standard output when its start-up (Configure included, which on a
# desktop stays open until the person closes it) is over and it serves.
: > "$RUN/client.out"
"$BIN/CorvessaClient" > "$RUN/client.out" &
CLIENT_PID=$!
echo "Waiting for the client's start-up (on a desktop: until you close Configure) ..."
while ! grep -q "serving" "$RUN/client.out" 2>/dev/null; do
  if ! kill -0 "$CLIENT_PID" 2>/dev/null; then
    wait "$CLIENT_PID" 2>/dev/null || true
    CLIENT_PID=""
    echo "CorvessaClient ended during its start-up (on a first run this means the port test" >&2
    echo "failed: is CorvessaService reachable? see $RUN/service.out)." >&2
    exit 1
  fi
  sleep 0.2
done

if [ "$FIRST_RUN" = yes ] && [ "$HAD_AUTOSTART" = no ]; then
  if [ "$AUTOSTART" = no ]; then
    rm -f "$AUTOSTART_FILE"
    AUTOSTART_NOTE="none (run with --autostart, or tick the box in Configure, to have one)"
  elif [ -e "$AUTOSTART_FILE" ]; then
    AUTOSTART_NOTE="$AUTOSTART_FILE"
  else
    AUTOSTART_NOTE="none: the box in Configure was not ticked"
  fi
elif [ -e "$AUTOSTART_FILE" ]; then
  AUTOSTART_NOTE="$AUTOSTART_FILE"
else
  AUTOSTART_NOTE="none"
fi

cat <<INFO

Corvessa is running.
  service   : $SERVICE_LINE (data in $RUN/service)
  client    : CorvessaClient, data (settings, lists, error log) in $CORVESSA_HOME
  autostart : $AUTOSTART_NOTE
INFO
# One line per installed account, read the way the programs read the file: keys in any case,
# CR LF line ends, each section's ports printed once the whole section is read.
LISTED=$(awk '
  function flush() {
    if (name != "" && installed + 0 != 0)
      printf "    [%s]  POP3 on 127.0.0.1:%s  SMTP on 127.0.0.1:%s\n", name, pop, smtp
  }
  { sub(/\r$/, "") }
  /^[ \t]*\[/ { flush(); name = $0; sub(/^[ \t]*\[/, "", name); sub(/\][ \t]*$/, "", name)
                installed = 0; pop = "?"; smtp = "?"; next }
  index($0, "=") > 0 {
    key = tolower(substr($0, 1, index($0, "=") - 1)); gsub(/^[ \t]+|[ \t]+$/, "", key)
    value = substr($0, index($0, "=") + 1); gsub(/^[ \t]+|[ \t]+$/, "", value)
    if (key == "installed") installed = value
    else if (key == "pop port") pop = value
    else if (key == "smtp port") smtp = value
  }
  END { flush() }' "$ACCOUNTS" 2>/dev/null || true)
if [ -n "$LISTED" ]; then
  echo "  accounts  :"
  echo "$LISTED"
  echo "Point your e-mail program's POP3 and SMTP servers at those local ports."
else
  echo "  accounts  : none yet. Add one (your provider's POP3/SMTP servers) with Configure:"
  echo "      CORVESSA_HOME=$CORVESSA_HOME CORVESSA_BIN=$BIN $BIN/Configure --help"
  echo "  The running client serves an added account at once; point your e-mail program at"
  echo "  the local ports Configure shows (from 2500/2501)."
fi
echo "Press Ctrl-C to stop."
wait "$CLIENT_PID" || true
CLIENT_PID=""
