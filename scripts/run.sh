#!/usr/bin/env bash
# Builds everything and starts the system on its embedded defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
echo "Built programs in build/bin:"
ls -1 build/bin
