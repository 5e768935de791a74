#!/usr/bin/env bash
# Fuzzes the library and the tool: configures a clang build with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer over the whole library
# and the tool's objects, generates each target's seed corpus, runs each
# target for a bounded time and prints its executions. Every input that
# made a target fail is kept as hex text in fuzz/regressions/<target>/,
# where the normal test suite replays it (tests/unit/fuzz_regression_test.cpp
# for the library's targets, tests/unit/tool_objects_test.cpp for the
# tool's).
#
#   bash scripts/fuzz.sh [seconds per target (default 60)] [target ...]
#   bash scripts/fuzz.sh --total SECONDS [target ...]
#                        SECONDS shared out evenly among the targets (at
#                        least 10 each), so that adding a target does not
#                        lengthen the run
#   targets: loader loader_checked api (the library's), tool_import
#            tool_text tool_check tool_upgrade tool_roundtrip
#            tool_changing tool_recover (the tool's); default: all
#   TH_FUZZ_BUILD: the build folder (default build/fuzz)
#
# Exits 0 when no target failed, 1 when one did, 2 when the build failed.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TOTAL=""
if [ "${1:-}" = "--total" ]; then
  TOTAL="${2:?--total needs a number of seconds}"
  shift 2
else
  SECONDS_PER_TARGET="${1:-60}"
  shift || true
fi
TARGETS=("$@")
[ "${#TARGETS[@]}" -eq 0 ] &&
  TARGETS=(loader loader_checked api tool_import tool_text tool_check tool_upgrade tool_roundtrip
    tool_changing tool_recover)
if [ -n "$TOTAL" ]; then
  SECONDS_PER_TARGET=$((TOTAL / ${#TARGETS[@]}))
  [ "$SECONDS_PER_TARGET" -ge 10 ] || SECONDS_PER_TARGET=10
fi
BUILD="${TH_FUZZ_BUILD:-$ROOT/build/fuzz}"
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"

configure_and_build() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTH_BUILD_TESTS=OFF \
    -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" >"$BUILD.configure.log" 2>&1 &&
    cmake --build "$BUILD" --target "${TARGETS[@]/#/th_fuzz_}" >"$BUILD.build.log" 2>&1
}

# Hex text of a file, 32 bytes a line.
to_hex() { od -An -tx1 -v "$1" | tr -d ' \n' | fold -w 64; echo; }

# Copies every failing input of a target into fuzz/regressions/<target>/.
keep_failures() {  # target, artifact folder
  local kept=0 f name
  mkdir -p "$ROOT/fuzz/regressions/$1"
  for f in "$2"/crash-* "$2"/leak-* "$2"/timeout-* "$2"/oom-*; do
    [ -e "$f" ] || continue
    name="$(basename "$f")"
    to_hex "$f" >"$ROOT/fuzz/regressions/$1/${name:0:20}.hex"
    kept=$((kept + 1))
  done
  echo "$kept"
}

run_target() {  # target
  local t=$1 bin="$BUILD/fuzz/th_fuzz_$1" corpus="$BUILD/corpus/$1" art="$BUILD/artifacts/$1"
  local log="$BUILD/$1.log" execs speed kept
  rm -rf "$art" && mkdir -p "$corpus" "$art"
  TH_FUZZ_SEEDS="$corpus" "$bin" >/dev/null || { echo "$t: seeds could not be written"; return 1; }
  "$bin" -max_total_time="$SECONDS_PER_TARGET" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$art/" "$corpus" >"$log" 2>&1
  execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$')
  speed=$(grep -Eo 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -Eo '[0-9]+$')
  kept=$(keep_failures "$t" "$art")
  printf '  %-15s %6s s  %10s executions  %6s/s  corpus %5s  failures %s\n' "$t" \
    "$SECONDS_PER_TARGET" "${execs:-?}" "${speed:-?}" "$(ls "$corpus" | wc -l)" "$kept"
  [ "$kept" -eq 0 ] || { grep -m1 -E 'disagreement|ERROR' "$log"; return 1; }
}

main() {
  echo "== building the fuzz targets in $BUILD"
  if ! configure_and_build; then
    tail -n 30 "$BUILD.configure.log" "$BUILD.build.log" 2>/dev/null
    exit 2
  fi
  echo "== fuzzing, $SECONDS_PER_TARGET s per target"
  local failed=0 t
  for t in "${TARGETS[@]}"; do run_target "$t" || failed=1; done
  [ "$failed" -eq 0 ] && echo "no failures" || echo "failing inputs kept in fuzz/regressions/"
  exit "$failed"
}

main
