#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (the "asan" preset,
# into ./build-asan) and runs every test (unit, integration, end-to-end, real display) there.
set -euo pipefail
cd "$(dirname "$0")/.."
# The folders' direction of use: no include loop across two of them, no include of a folder
# that the including one does not link.
python3 scripts/include-loops.py
launcher=()
# A compiler cache, where one is installed, makes rebuilds of other checkouts cheap.
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake --preset asan "${launcher[@]}" >/dev/null
cmake --build --preset asan
ctest --preset asan
# The fuzz harnesses, briefly over their seeds (scripts/fuzz.sh runs them longer).
bash scripts/fuzz.sh 10
