#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Corvessa needs.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev \
  qt6-base-dev qt6-httpserver-dev qt6-websockets-dev libqt6sql6-sqlite libcurl4-openssl-dev libssl-dev \
  libsecret-1-dev gnome-keyring libsecret-tools dbus-daemon \
  fonts-dejavu-core \
  googletest libgtest-dev libgmock-dev libbenchmark-dev \
  dovecot-core dovecot-pop3d dovecot-imapd isync postfix python3 python3-aiosmtpd \
  dnsmasq-base swaks libnet-ssleay-perl libio-socket-inet6-perl fetchmail msmtp mpop curl \
  openssl ca-certificates xvfb xdotool openbox x11-apps netpbm python3-xlib \
  desktop-file-utils \
  >/dev/null
# The service's shared store in tests and benchmarks, and the browser that opens its page.
$SUDO apt-get install -y -qq --no-install-recommends \
  redis-server chromium python3-websocket \
  >/dev/null
# The local OAuth2 authorization server of the tests (oauth2-mock-server) runs on node; the
# npm packages go into tests/e2e/node_modules, pinned by its package-lock.json.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
(cd "$(dirname "$0")/../tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
