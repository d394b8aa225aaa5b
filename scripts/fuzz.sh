#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan and UBSan, in build-fuzz) and runs each over its
# seeds for the given number of seconds (default 600), printing executions and the result per
# harness. Inputs the runs find go to build-fuzz/corpus/<name>, never into the tree; a crash
# leaves its input in build-fuzz/findings. Usage: scripts/fuzz.sh [seconds] [name ...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-600}"
shift || true
BUILD=build-fuzz
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVESSA_FUZZ=ON -DCORVESSA_BUILD_TESTS=OFF -DCORVESSA_BUILD_BENCH=OFF \
    $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
fi
cmake --build "$BUILD" -j"${FUZZ_JOBS:-2}" --target fuzzers
NAMES=("$@")
if [ ${#NAMES[@]} -eq 0 ]; then
  for F in fuzz/fuzz_*.cpp; do NAMES+=("$(basename "$F" .cpp | sed 's/^fuzz_//')"); done
fi
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$BUILD/findings"
FAILED=0
for NAME in "${NAMES[@]}"; do
  WORK="$BUILD/corpus/$NAME"
  mkdir -p "$WORK"
  LOG="$BUILD/fuzz_$NAME.log"
  RESULT=clean
  if ! "$BUILD/bin/fuzz_$NAME" -max_total_time="$SECONDS_EACH" -timeout=60 -rss_limit_mb=4096 \
       -print_final_stats=1 -artifact_prefix="$BUILD/findings/${NAME}-" \
       "$WORK" "fuzz/corpus/$NAME" >"$LOG" 2>&1; then
    RESULT="FAILED (see $LOG)"
    FAILED=1
  fi
  RUNS=$(sed -n 's/^stat::number_of_executed_units: *//p' "$LOG" | tail -1)
  TIME=$(sed -n 's/^stat::.*//;s/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\2/p' "$LOG" | tail -1)
  printf '%-16s %12s executions %6ss  %s\n' "$NAME" "${RUNS:-?}" "${TIME:-?}" "$RESULT"
  [ "$RESULT" = clean ] || tail -40 "$LOG"
done
exit $FAILED
