#!/usr/bin/env bash
# Builds everything and runs every test (unit, integration and end-to-end) under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build -j2 --output-on-failure --timeout 300
# The fuzz harnesses, briefly over their seeds (scripts/fuzz.sh runs them longer).
bash scripts/fuzz.sh 10
