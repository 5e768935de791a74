#!/usr/bin/env bash
# The code's format, as .clang-format gives it, over the C and C++ files of
# src, include, tools, tests, bench and fuzz (those git tracks, and new
# ones it does not ignore). The tests check it (the ctest case
# clang_format of the native builds); this fixes it.
#
#   bash scripts/format.sh           rewrites every file that is off, in place (clang-format -i)
#   bash scripts/format.sh --check   changes nothing: names each file that is off and exits 1
#
# The format depends on clang-format's version: the one of the Debian
# release the builds use (package clang-format, which scripts/setup.sh
# installs for the linux leg). TH_CLANG_FORMAT names another binary.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
FORMAT="${TH_CLANG_FORMAT:-clang-format}"
if ! command -v "$FORMAT" >/dev/null 2>&1; then
  echo "format.sh: $FORMAT is missing (bash scripts/setup.sh linux installs it)" >&2
  exit 2
fi

DIRS=(src include tools tests bench fuzz)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "${DIRS[@]}" |
    grep -E '\.(c|cpp|h)$' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  mapfile -t files < <(find "${DIRS[@]}" -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) |
    sort)
fi

if [ "${1:-}" = "--check" ]; then
  off=0
  for f in "${files[@]}"; do
    if ! "$FORMAT" --dry-run -Werror "$f" >/dev/null 2>&1; then
      echo "not formatted: $f"
      off=1
    fi
  done
  if [ "$off" -ne 0 ]; then
    echo "format.sh: run 'bash scripts/format.sh' to format these files" >&2
    exit 1
  fi
  echo "format.sh: ${#files[@]} files formatted as .clang-format says"
  exit 0
fi
"$FORMAT" -i "${files[@]}"
