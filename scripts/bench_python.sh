#!/usr/bin/env bash
# The Python module's benchmark (not a test): walking every item of a
# history of 1,000,000 items through the module (bench/walk_items.py)
# against the same walk in C (th_walk_items), both over the optimised
# shared library; prints both medians and their ratio (target: within 3x).
#
#   bash scripts/bench_python.sh            1,000,000 items, 5 runs each
#   TH_WALK_ITEMS=100000 TH_WALK_RUNS=9 bash scripts/bench_python.sh
#
# The build is scripts/bench.sh's (build/bench, Release); the history goes
# to its bench-data folder (TH_BENCH_DIR) and stays there for the next run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TH_BENCH_BUILD:-$ROOT/build/bench}"
DATA="${TH_BENCH_DIR:-$BUILD/bench-data}"
ITEMS="${TH_WALK_ITEMS:-1000000}"
RUNS="${TH_WALK_RUNS:-5}"
PYTHON="${TH_PYTHON:-python3}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTH_BUILD_TESTS=OFF \
  -DTH_BUILD_TOOLS=OFF >/dev/null
cmake --build "$BUILD" --target taskhistory th_walk_items >/dev/null
mkdir -p "$DATA"
HISTORY="$DATA/walk-$ITEMS.dat"
[ -f "$HISTORY" ] || "$BUILD/bench/th_walk_items" make "$ITEMS" "$HISTORY"

c_line="$("$BUILD/bench/th_walk_items" walk "$RUNS" "$HISTORY")"
py_line="$(TASKHISTORY_LIBRARY="$BUILD/libtaskhistory.so" PYTHONPATH="$ROOT/python" \
  "$PYTHON" "$ROOT/bench/walk_items.py" "$RUNS" "$HISTORY")"
echo "$c_line"
echo "$py_line"
c_ms="$(sed -E 's/.* in ([0-9.]+) ms.*/\1/' <<<"$c_line")"
py_ms="$(sed -E 's/.* in ([0-9.]+) ms.*/\1/' <<<"$py_line")"
awk -v c="$c_ms" -v p="$py_ms" 'BEGIN { r = p / c; printf "ratio %.2fx (target <= 3x): %s\n", r, r <= 3 ? "PASS" : "MISS" }'
