#!/usr/bin/env bash
# Renders every window of the five programs offscreen, over a sample program folder, into
# docs/screenshots/*.png (the pictures the README shows). Builds RenderWindows into ./build
# (or $BUILD_DIR) first. Nothing is started against a server; the sample folder is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD_DIR:-build}"
OUT="${1:-docs/screenshots}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target RenderWindows >/dev/null
mkdir -p "$OUT"
rm -f "$OUT"/*.png
# Offscreen and headless whatever the desktop: no window appears, no dialog waits, and the
# pictures do not depend on the desktop's theme.
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen CORVESSA_HEADLESS=1 \
  QT_STYLE_OVERRIDE=Fusion QT_SCALE_FACTOR=1 \
  "$BUILD/bin/RenderWindows" "$OUT" 2> >(grep -v -e '^\(diag\|tray\|dialog\): ' -e '^This plugin does not support' -e '^QStandardPaths: ' >&2)
