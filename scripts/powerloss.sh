#!/usr/bin/env bash
# The full power-loss run: an optimized build of the unit tests, then the
# power-loss tests at a scale of 5000% (tiny trees over every outcome of
# every crash point, 100,000 sampled states of the tree of 1,000 nodes,
# 25,000 states of a second crash), printing the crash points and states
# checked by each test.
#
#   bash scripts/powerloss.sh [scale percent, default 5000]
#   TH_ROBUSTNESS_BUILD: the build folder (default build/robustness)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TH_ROBUSTNESS_BUILD:-$ROOT/build/robustness}"
SCALE="${1:-5000}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$BUILD.configure.log"
cmake --build "$BUILD" --target taskhistory_tests >"$BUILD.build.log"
cd "$BUILD"
TH_POWERLOSS_SCALE="$SCALE" ./taskhistory_tests --gtest_filter='PowerLoss.*' | tee "$BUILD.powerloss.log" |
  grep -E '^\[powerloss\]|^\[  (PASSED|FAILED)'
awk '/^\[powerloss\]/ { for (i = 1; i <= NF; i++) { if ($(i + 1) == "crash") p += $i; if ($(i + 1) == "states") s += $i } }
  END { printf "total: %d crash points, %d states checked\n", p, s }' "$BUILD.powerloss.log"
grep -q '^\[  PASSED' "$BUILD.powerloss.log" && ! grep -q '^\[  FAILED' "$BUILD.powerloss.log"
