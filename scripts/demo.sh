#!/usr/bin/env bash
# Shows Corvessa's main job on sample data: a dovecot mailbox, an SMTP sink, CorvessaService
# and CorvessaClient on loopback; one mail check with a POP3 client and one outgoing message
# with an SMTP client; prints what the e-mail program saw, what stayed held on the server, the
# challenges that went out and the stamped outgoing message. Builds first (ninja redoes only
# what changed); everything it starts is stopped and its temporary folder removed.
# The challenge SMTP sink listens on port 25 (of a loopback address of its own): run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
# CORVESSA_BIN names a folder with programs built elsewhere; otherwise the three programs the
# demo runs are built (or found up to date) in build/.
BIN="${CORVESSA_BIN:-}"
if [ -z "$BIN" ]; then
  bash scripts/build.sh CorvessaClient CorvessaService Configure
  BIN=build/bin
fi
if [ ! -x /usr/sbin/dovecot ] || ! /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null; then
  echo "demo: dovecot and python3-aiosmtpd are needed: bash scripts/install-deps.sh" >&2
  exit 1
fi
exec /usr/bin/python3 scripts/demo.py --bin "$BIN" "$@"
