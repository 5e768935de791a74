#!/usr/bin/env bash
# Shows that the 32-bit DLL's memory budget is in the loader's favour: runs
# the win32 leg's memory budget cases (memory_budget_large, every text at
# its capacity; memory_budget_small, no text: tests/host/budget_probe.cmake)
# and prints their figures. In each, a process under Wine fills a history
# until an add refuses with -2 and flushes it, and a fresh process loads it
# back; the load must give 0 and hold every item. Takes about a minute and
# about 2 GB of disk below the build (removed afterwards).
#
#   bash scripts/budget_probe.sh      (configures and builds the win32 preset first)
#
# Where addresses are 64 bits wide there is no budget (an add is refused
# only when memory runs out), so the cases exist for the DLL only.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
if [ ! -d build/win32 ]; then cmake --preset win32 >/dev/null; fi
cmake --build --preset win32 --target th_budget_probe >/dev/null
# The probe's own lines ("fill ...", "load ...") and ctest's verdicts.
WINEDEBUG=-all ctest --preset win32 -R '^memory_budget_' -V |
  sed -n 's/^[0-9]*: -- \(fill .*\|load: .*\)$/\1/p; /tests passed\|Failed\|Passed\|Skipped/p'
exit "${PIPESTATUS[0]}"
