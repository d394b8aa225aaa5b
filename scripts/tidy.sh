#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the root) over the given source files, or over every source
# file of the libraries and programs, on the release build's compile_commands.json. Prints each
# finding once (a header's finding is reported by every file that includes it), then the count;
# exits 1 when there is any finding or a file does not compile for clang-tidy.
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
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# clang-tidy's own progress lines ("N warnings generated") go to stderr; the findings to stdout.
# A file that clang-tidy cannot compile makes it exit non-zero with an "error:" finding.
status=0
printf '%s\n' "${files[@]}" | xargs -P "${TIDY_JOBS:-2}" -n 4 clang-tidy -p build --quiet \
  >"$out" 2>/dev/null || status=$?
# A finding is one "file:line:col: warning|error: text [check]" line; the lines under it (the
# source and the caret) belong to it.
findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$out" | sed "s|^$PWD/||" |
  sort -u || true)
count=$(printf '%s' "$findings" | grep -c . || true)
if [ "$count" -gt 0 ]; then
  printf '%s\n' "$findings"
fi
echo "clang-tidy: $count findings in ${#files[@]} files"
if [ "$count" -gt 0 ] || [ "$status" -ne 0 ]; then
  exit 1
fi
