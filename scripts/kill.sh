#!/usr/bin/env bash
# The full kill run (Linux): an optimized build of the kill test, then
# many kills of a child flushing a larger history.
#
#   bash scripts/kill.sh [kills, default 500] [nodes, default 20000]
#   TH_ROBUSTNESS_BUILD: the build folder (default build/robustness)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TH_ROBUSTNESS_BUILD:-$ROOT/build/robustness}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$BUILD.configure.log"
cmake --build "$BUILD" --target th_kill_test >"$BUILD.build.log"
TH_KILL_COUNT="${1:-500}" TH_KILL_NODES="${2:-20000}" "$BUILD/tests/kill/th_kill_test"
