#!/usr/bin/env bash
# Builds everything and runs every test (unit, integration and end-to-end) under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build -j2 --output-on-failure --timeout 300
