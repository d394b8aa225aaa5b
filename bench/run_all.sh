#!/usr/bin/env bash
# Builds every benchmark (bench/bench_*.cpp; bench/bench_*.py run with python3 and report the
# same way) and runs them one after another, then prints one table: each measure, our figure,
# the reference figure measured in the same run, the ratio and the goal. A benchmark reports its rows as lines of the form
#     RESULT | <measure> | <ours> | <reference> | <ratio> | <goal>
# where the goal is "<op> <number>" (op one of < <= > >=) applied to the ratio, or to our own
# figure when there is no ratio ("-"). The full output of each benchmark goes to
# <build>/bench/logs/<name>.log.
#
#     bash bench/run_all.sh                    # every benchmark, build folder ./build
#     bash bench/run_all.sh bench_stores       # only the ones named
#     BUILD_DIR=/tmp/b LISTFORGE_BENCH_MB=100 bash bench/run_all.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD_DIR:-build}"

if [ $# -gt 0 ]; then
  NAMES=("$@")
else
  NAMES=()
  for f in bench/bench_*.cpp bench/bench_*.py; do NAMES+=("$(basename "$f" | sed 's/\.[a-z]*$//')"); done
fi
# A benchmark written in python (bench/<name>.py) drives the built programs with real peers;
# the C++ ones are build targets of their own.
TARGETS=()
for name in "${NAMES[@]}"; do
  if [ -f "bench/$name.py" ]; then
    TARGETS+=(CorvessaClient CorvessaService client_standin)
  else
    TARGETS+=("$name")
  fi
done
[ ${#NAMES[@]} -gt 0 ] || { echo "no benchmarks in bench/" >&2; exit 1; }

echo "building ${NAMES[*]} in $BUILD ..."
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVESSA_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target "${TARGETS[@]}" >/dev/null

LOGS="$BUILD/bench/logs"
mkdir -p "$LOGS"
ROWS="$LOGS/results.txt"
: >"$ROWS"
FAILED=0
for name in "${NAMES[@]}"; do
  echo "running $name ..."
  status=0
  if [ -f "bench/$name.py" ]; then
    BUILD_DIR="$BUILD" python3 "bench/$name.py" >"$LOGS/$name.log" 2>&1 || status=$?
  else
    "$BUILD/bench/$name" >"$LOGS/$name.log" 2>&1 || status=$?
  fi
  if [ $status -ne 0 ]; then
    echo "RESULT | $name: exit code $status (see $LOGS/$name.log) | - | - | - | -" >>"$ROWS"
    FAILED=1
  elif grep -q '^RESULT |' "$LOGS/$name.log"; then
    grep '^RESULT |' "$LOGS/$name.log" >>"$ROWS"
  else
    echo "RESULT | $name: printed no RESULT line (see $LOGS/$name.log) | - | - | - | -" >>"$ROWS"
  fi
done

echo
awk -F'|' '
  function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
  # The first number in a figure ("85 ns" -> 85).
  function num(s) { if (match(s, /-?[0-9]+(\.[0-9]+)?/)) return substr(s, RSTART, RLENGTH) + 0; return "" }
  function met(goal, ratio, ours,   op, limit, v) {
    if (!match(goal, /^(<=|>=|<|>)/)) return "-"
    op = substr(goal, 1, RLENGTH); limit = num(goal)
    v = (ratio != "-" && ratio != "") ? num(ratio) : num(ours)
    if (v == "" || limit == "") return "-"
    if (op == "<")  return v <  limit ? "yes" : "NO"
    if (op == "<=") return v <= limit ? "yes" : "NO"
    if (op == ">")  return v >  limit ? "yes" : "NO"
    return v >= limit ? "yes" : "NO"
  }
  {
    n++
    for (i = 2; i <= 6; i++) cell[n, i] = trim($i)
    cell[n, 7] = met(cell[n, 6], cell[n, 5], cell[n, 3])
  }
  END {
    split("|measure|ours|reference|ratio|goal|met", head, "|")
    for (i = 2; i <= 7; i++) { w[i] = length(head[i]); for (r = 1; r <= n; r++) if (length(cell[r, i]) > w[i]) w[i] = length(cell[r, i]) }
    line = ""
    for (i = 2; i <= 7; i++) line = line sprintf("%-" w[i] "s  ", head[i])
    sub(/ +$/, "", line)
    print line
    line = ""
    for (i = 2; i <= 7; i++) { d = sprintf("%" w[i] "s", ""); gsub(/ /, "-", d); line = line d "  " }
    sub(/ +$/, "", line)
    print line
    for (r = 1; r <= n; r++) {
      line = ""
      for (i = 2; i <= 7; i++) line = line sprintf(i == 2 ? "%-" w[i] "s  " : "%" w[i] "s  ", cell[r, i])
      sub(/ +$/, "", line)
      print line
    }
  }' "$ROWS"
exit $FAILED
