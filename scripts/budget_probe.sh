#!/usr/bin/env bash
# Shows that the 32-bit DLL's memory budget is in the loader's favour: for
# records of two sizes (large: every text at its capacity; small: no text),
# a process under Wine fills a history until an add refuses with -2 and
# flushes it, and a fresh process loads it back; the load must give 0 and
# hold every item. Prints both programs' lines. Takes about a minute and
# about 2 GB of disk (in a temporary folder, removed afterwards).
#
#   bash scripts/budget_probe.sh      (builds the win32 preset's probe first)
#
# Where addresses are 64 bits wide there is no budget (an add is refused
# only when memory runs out), so the probe runs for the DLL only.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/win32"
if [ ! -d "$BUILD" ]; then cmake --preset win32 >/dev/null; fi
cmake --build --preset win32 --target th_budget_probe >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$BUILD/taskhistory.dll" "$BUILD/th_budget_probe.exe" "$work/"
cd "$work"
export WINEDEBUG=-all

status=0
for shape in large small; do
  fill_line="$(wine th_budget_probe.exe fill "$shape.hist" "$shape")" || status=1
  echo "$fill_line"
  load_line="$(wine th_budget_probe.exe load "$shape.hist")" || status=1
  echo "$load_line"
  added="$(sed -n 's/^fill [a-z]*: \([0-9]*\) items.*/\1/p' <<<"$fill_line")"
  loaded="$(sed -n 's/.*; \([0-9]*\) items in.*/\1/p' <<<"$load_line")"
  if [ -z "$added" ] || [ "$added" != "$loaded" ]; then
    echo "FAILED: $shape: ${added:-?} items added, ${loaded:-?} loaded back"
    status=1
  else
    echo "ok: $shape: all $added items loaded back"
  fi
  rm -f "$shape".hist*
done
exit $status
