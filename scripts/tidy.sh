#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the root) over the given source files, or over every source
# file of the libraries and programs, on the release build's compile_commands.json.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/compile_commands.json ] || bash scripts/build.sh
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'common/*.cpp' 'platform/*.cpp' 'stores/*.cpp' \
    'protocol/*.cpp' 'mail/*.cpp' 'widgets/*.cpp' 'client/*.cpp' 'configure/*.cpp' \
    'pendview/*.cpp' 'updater/*.cpp' 'listforge/*.cpp' 'service/*.cpp')
fi
printf '%s\n' "${files[@]}" | xargs -P 2 -n 4 clang-tidy -p build --quiet 2>/dev/null
