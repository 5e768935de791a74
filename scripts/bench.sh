#!/usr/bin/env bash
# The benchmark command. Builds an optimised (Release) tree of its own,
# runs the benchmarks with several repetitions and prints one table: each
# figure of the library beside its floor on this machine and beside SQLite,
# all measured in the same run, with the targets and PASS or MISS
# (scripts/bench_report.py makes the tables and holds the targets).
#
#   bash scripts/bench.sh                 5 repetitions, medians
#   TH_BENCH_REPS=9 bash scripts/bench.sh
#   bash scripts/bench.sh --benchmark_filter=Init   extra arguments go to
#                                                    the benchmark program
#   TH_BENCH_LARGE=0 bash scripts/bench.sh          flush_times without its
#                                                    larger trees
#
# Needs cmake, ninja, g++, python3, libbenchmark-dev and libsqlite3-dev.
# The build goes to build/bench (TH_BENCH_BUILD), the history files and
# databases to build/bench/bench-data (TH_BENCH_DIR): that folder's disk is
# the one measured. Run it on an otherwise quiet machine.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TH_BENCH_BUILD:-$ROOT/build/bench}"
REPS="${TH_BENCH_REPS:-5}"
export TH_BENCH_DIR="${TH_BENCH_DIR:-$BUILD/bench-data}"
RESULTS="$BUILD/bench-results.json"

# taskhist too when its two header-only libraries are there (its check's
# peak memory is measured at the end).
TOOLS=OFF
[ -f /usr/include/CLI/CLI.hpp ] && [ -f /usr/include/nlohmann/json.hpp ] && TOOLS=ON
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTH_BUILD_TESTS=OFF -DTH_BUILD_TOOLS=$TOOLS >/dev/null
cmake --build "$BUILD" --target taskhistory_bench >/dev/null
if [ ! -x "$BUILD/bench/taskhistory_bench" ]; then
  echo "taskhistory_bench was not built: install libbenchmark-dev and libsqlite3-dev" >&2
  exit 2
fi

mkdir -p "$TH_BENCH_DIR"
echo "== running the benchmarks ($REPS repetitions, files in $TH_BENCH_DIR)"
if ! "$BUILD/bench/taskhistory_bench" --benchmark_repetitions="$REPS" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$RESULTS" --benchmark_out_format=json "$@" >"$BUILD/bench-log.txt" 2>&1; then
  cat "$BUILD/bench-log.txt" >&2
  exit 1
fi

REPORT="$ROOT/scripts/bench_report.py"

# Builds `target` for the 32-bit DLL in $WBUILD (TH_BENCH_WIN32_BUILD, by
# default build/bench-win32). False, building nothing, when Wine or the
# MinGW compiler is missing or TH_BENCH_WINE=0.
WBUILD="${TH_BENCH_WIN32_BUILD:-$ROOT/build/bench-win32}"
wine_build() {  # target
  [ "${TH_BENCH_WINE:-1}" != 0 ] && command -v wine >/dev/null &&
    command -v i686-w64-mingw32-g++-posix >/dev/null || return 1
  cmake -S "$ROOT" -B "$WBUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/i686-w64-mingw32.cmake" \
    -DTH_BUILD_TESTS=OFF -DTH_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$WBUILD" --target "$1" >/dev/null
}
python3 "$REPORT" bench "$RESULTS"

# init of the same files through the shared library, timed by
# th_load_timer: natively, and the 32-bit DLL under Wine when the MinGW
# toolchain and Wine are there (TH_BENCH_WINE=0 skips it). Hostile files
# are judged against the plain file of the same size.
LOAD_FILES=()
for f in history-100000.dat history-1000000.dat hostile-0-3mb.dat hostile-1-3mb.dat \
         hostile-2-3mb.dat hostile-3-3mb.dat hostile-0-10mb.dat hostile-1-10mb.dat \
         hostile-2-10mb.dat hostile-3-10mb.dat hostile-0-50mb.dat hostile-1-50mb.dat \
         hostile-2-50mb.dat hostile-3-50mb.dat; do
  [ -f "$TH_BENCH_DIR/$f" ] && LOAD_FILES+=("$TH_BENCH_DIR/$f")
done
if [ "${#LOAD_FILES[@]}" -gt 0 ]; then
  cmake --build "$BUILD" --target th_load_timer >/dev/null
  "$BUILD/bench/th_load_timer" "$REPS" "${LOAD_FILES[@]}" >"$BUILD/load-linux.txt" || true
  : >"$BUILD/load-wine.txt"
  if wine_build th_load_timer; then
    WIN_FILES=()
    for f in "${LOAD_FILES[@]}"; do WIN_FILES+=("Z:$f"); done
    WINEDEBUG=-all WINEPATH="Z:$WBUILD" wine "$WBUILD/bench/th_load_timer.exe" "$REPS" \
      "${WIN_FILES[@]}" 2>/dev/null | tr -d '\r' | sed 's/^Z://' >"$BUILD/load-wine.txt" || true
  fi
  echo
  python3 "$REPORT" load "$BUILD/load-linux.txt" "$BUILD/load-wine.txt"
fi

# flush_to_disk through the shared library as a host calls it, the
# reloaded tree and a live session's each beside F2 and the six-commit
# floor, the live session's build time, and what another thread waits for
# during a flush (bench/flush_times.cpp prints its own table): natively at
# 100,000 items and then at each count of TH_BENCH_LARGE (default
# 1,000,000 and 3,000,000; 0 for none), and for the 32-bit DLL under Wine
# at 100,000 and TH_BENCH_WINE_LARGE (default 1,000,000, both trees: the
# live session's build through the DLL took minutes).
# TH_BENCH_WINE=0 skips Wine; TH_BENCH_FLUSH=0 skips both.
if [ "${TH_BENCH_FLUSH:-1}" != 0 ]; then
  LARGE="${TH_BENCH_LARGE:-1000000,3000000}"
  WINE_LARGE="${TH_BENCH_WINE_LARGE:-1000000}"
  cmake --build "$BUILD" --target taskhistory_flush_times >/dev/null
  echo
  echo "== flush_to_disk through the shared library (bench/flush_times.cpp), Linux"
  "$BUILD/bench/taskhistory_flush_times" 100000 "$TH_BENCH_DIR" "$LARGE" || true
  if wine_build taskhistory_flush_times; then
    echo
    echo "== the same, the 32-bit DLL under Wine"
    WINEDEBUG=-all WINEPATH="Z:$WBUILD" wine "$WBUILD/taskhistory_flush_times.exe" 100000 \
      "Z:$TH_BENCH_DIR" "$WINE_LARGE" 2>/dev/null | tr -d '\r' || true
  fi
fi

# init in a fresh process against K (bench/init_floor.cpp: the file read,
# the check value, one allocation and copy a record), each run in a
# process of its own, in turns, $REPS rounds: th_init_floor, then
# th_load_timer timing one init. Natively and for the DLL under Wine,
# on the saved histories of 100,000, 1,000,000 and 3,000,000 items that
# the runs above left (3,000,000 natively only).
FRESH=()
for f in history-100000.dat history-1000000.dat history-3000000.dat; do
  [ -f "$TH_BENCH_DIR/$f" ] && FRESH+=("$TH_BENCH_DIR/$f")
done
if [ "${#FRESH[@]}" -gt 0 ]; then
  cmake --build "$BUILD" --target th_load_timer th_init_floor >/dev/null
  : >"$BUILD/fresh-linux.txt"
  : >"$BUILD/fresh-wine.txt"
  for ((r = 0; r < REPS; ++r)); do
    for f in "${FRESH[@]}"; do
      k=$("$BUILD/bench/th_init_floor" "$f" | awk '{print $3}') || continue
      i=$("$BUILD/bench/th_load_timer" 1 "$f" | awk '{print $3}') || continue
      echo "$f $k $i" >>"$BUILD/fresh-linux.txt"
    done
  done
  if wine_build th_load_timer && wine_build th_init_floor; then
    for ((r = 0; r < REPS; ++r)); do
      for f in "${FRESH[@]}"; do
        case "$f" in *-3000000.dat) continue ;; esac
        k=$(WINEDEBUG=-all wine "$WBUILD/bench/th_init_floor.exe" "Z:$f" 2>/dev/null |
          tr -d '\r' | awk '{print $3}') || continue
        i=$(WINEDEBUG=-all WINEPATH="Z:$WBUILD" wine "$WBUILD/bench/th_load_timer.exe" 1 "Z:$f" \
          2>/dev/null | tr -d '\r' | awk '{print $3}') || continue
        [ -n "$k" ] && [ -n "$i" ] && echo "$f $k $i" >>"$BUILD/fresh-wine.txt"
      done
    done
  fi
  echo
  python3 "$REPORT" fresh "$BUILD/fresh-linux.txt" "$BUILD/fresh-wine.txt"
fi

# Peak memory of taskhist check (GNU time's maximum resident set) against
# the size of the file it reads, on the files above; the hostile ones have
# no copy, which check reports and does not read.
if [ -x "$BUILD/tools/taskhist" ] && [ -x /usr/bin/time ] && [ "${#LOAD_FILES[@]}" -gt 0 ]; then
  echo
  : >"$BUILD/check-peaks.txt"
  for f in "${LOAD_FILES[@]}"; do
    /usr/bin/time -f '%M' -o "$BUILD/check-peak.txt" "$BUILD/tools/taskhist" check "$f" \
      >/dev/null 2>&1 || true  # a hostile file is not sound: exit code 1
    echo "$(basename "$f") $(stat -c %s "$f") $(tail -n 1 "$BUILD/check-peak.txt")" \
      >>"$BUILD/check-peaks.txt"
  done
  python3 "$REPORT" peak "$BUILD/check-peaks.txt"
fi
