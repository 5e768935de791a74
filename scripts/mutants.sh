#!/usr/bin/env bash
# Mutants of the code that keeps histories safe: each entry of a table
# (scripts/mutants.txt) changes one exact text of one file; the script
# applies each to a scratch copy of the tree (build/mutants/tree, one build
# folder reused, so every rebuild is incremental), runs the native suite
# (and the ASan leg for the mutants about memory) and prints each mutant
# "killed" with the first test that failed, or "SURVIVED". A control run
# of the unmutated copy comes first and must pass. The working files are
# never changed. Not part of the test command: it takes a while.
#
#   bash scripts/mutants.sh [options] [NAME ...]   NAME: a mutant's name, or a glob ('save.*')
#     --table FILE   another table (default scripts/mutants.txt)
#     --jobs N       ctest -j N (default: the cores)
#     --limit S      seconds one ctest run may take before it counts as a kill (default 300)
#     --check        only checks that every text of the table occurs exactly once
#
# The table: a line "== NAME FILE [memory]" starts a mutant; the lines
# "- TEXT" that follow are the exact text it changes (several lines: one
# text with newlines), the lines "+ TEXT" the text put in its place (none:
# the text is removed). "#" starts a comment line. Every text must occur
# exactly once in its file, so that the table stays true as the code
# moves: otherwise the script stops before it builds anything.
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TABLE="$ROOT/scripts/mutants.txt"
JOBS="$(nproc)"
LIMIT=300
CHECK_ONLY=0
PICK=()
while [ $# -gt 0 ]; do
  case "$1" in
    --table) TABLE="$2"; shift 2 ;;
    --jobs) JOBS="$2"; shift 2 ;;
    --limit) LIMIT="$2"; shift 2 ;;
    --check) CHECK_ONLY=1; shift ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    -*) echo "mutants.sh: unknown option $1" >&2; exit 2 ;;
    *) PICK+=("$1"); shift ;;
  esac
done

# ---- The table --------------------------------------------------------------
NAMES=(); FILES=(); MEMORY=(); FROM=(); TO=()
n=-1; lineno=0
while IFS= read -r line || [ -n "$line" ]; do
  lineno=$((lineno + 1))
  case "$line" in
    ''|'#'*) continue ;;
    '== '*)
      read -r _ name file mem rest <<<"$line"
      [ -n "${file:-}" ] && [ -z "${rest:-}" ] || { echo "$TABLE:$lineno: == NAME FILE [memory]" >&2; exit 2; }
      n=$((n + 1)); NAMES[n]="$name"; FILES[n]="$file"; MEMORY[n]="${mem:-}"
      FROM[n]=""; TO[n]=""; HF=""; HT="" ;;
    '-'|'- '*) [ $n -ge 0 ] || { echo "$TABLE:$lineno: text before a mutant" >&2; exit 2; }
      t="${line#-}"; t="${t# }"; if [ -n "$HF" ]; then FROM[n]+=$'\n'"$t"; else FROM[n]="$t"; fi; HF=1 ;;
    '+'|'+ '*) [ $n -ge 0 ] || { echo "$TABLE:$lineno: text before a mutant" >&2; exit 2; }
      t="${line#+}"; t="${t# }"; if [ -n "$HT" ]; then TO[n]+=$'\n'"$t"; else TO[n]="$t"; fi; HT=1 ;;
    *) echo "$TABLE:$lineno: not a line of the table: $line" >&2; exit 2 ;;
  esac
done <"$TABLE"

read_all() { local c; c="$(cat "$1"; printf x)"; printf '%s' "${c%x}"; }
occurrences() { # $1: content, $2: text; 0, 1 or 2 (two or more)
  local rest="${1#*"$2"}"
  if [ "$rest" = "$1" ]; then echo 0; elif [ "${rest#*"$2"}" = "$rest" ]; then echo 1; else echo 2; fi
}
bad=0; SELECTED=()
for i in "${!NAMES[@]}"; do
  f="$ROOT/${FILES[i]}"
  if [ ! -f "$f" ]; then echo "table: ${NAMES[i]}: no file ${FILES[i]}" >&2; bad=1; continue; fi
  if [ -z "${FROM[i]}" ] || [ "${FROM[i]}" = "${TO[i]}" ]; then
    echo "table: ${NAMES[i]}: no text to change, or the same text" >&2; bad=1; continue
  fi
  k="$(occurrences "$(read_all "$f")" "${FROM[i]}")"
  if [ "$k" != 1 ]; then
    echo "table: ${NAMES[i]}: its text occurs $([ "$k" = 0 ] && echo "nowhere" || echo "more than once") in ${FILES[i]}:" >&2
    printf '  %s\n' "${FROM[i]}" >&2; bad=1; continue
  fi
  for j in "${!NAMES[@]}"; do
    [ "$j" -lt "$i" ] && [ "${NAMES[j]}" = "${NAMES[i]}" ] && { echo "table: ${NAMES[i]} twice" >&2; bad=1; }
  done
  if [ ${#PICK[@]} -eq 0 ]; then SELECTED+=("$i"); continue; fi
  for p in "${PICK[@]}"; do
    # shellcheck disable=SC2053
    if [[ "${NAMES[i]}" == $p ]]; then SELECTED+=("$i"); break; fi
  done
done
[ "$bad" = 0 ] || { echo "mutants.sh: the table does not match the code; nothing was run" >&2; exit 2; }
echo "table: ${#NAMES[@]} mutants, each text found once; ${#SELECTED[@]} selected"
[ "$CHECK_ONLY" = 0 ] || exit 0
[ ${#SELECTED[@]} -gt 0 ] || { echo "mutants.sh: no mutant matches ${PICK[*]}" >&2; exit 2; }

# ---- The scratch copy --------------------------------------------------------
SCRATCH="$ROOT/build/mutants"
TREE="$SCRATCH/tree"
LOGS="$SCRATCH/logs"
mkdir -p "$TREE" "$LOGS"
cd "$ROOT"
AT="$(git rev-parse --short HEAD)$(git diff --quiet HEAD && echo "" || echo "+changes")"
# The working tree's files (tracked, and new ones git does not ignore);
# only those that differ are copied, with a fresh time, so that the build
# stays incremental and sees every change.
git ls-files --cached --others --exclude-standard -z | while IFS= read -r -d '' f; do
  [ -f "$f" ] || continue
  if ! cmp -s "$f" "$TREE/$f"; then mkdir -p "$TREE/$(dirname "$f")"; cp "$f" "$TREE/$f"; fi
done
# A file the working tree no longer has leaves the copy too (its build
# folders stay): tests that read the sources would meet it otherwise.
git ls-files --cached --others --exclude-standard | sort >"$SCRATCH/files.txt"
(cd "$TREE" && find . -path ./build -prune -o -type f -print | sed 's|^\./||' | sort) |
  comm -23 - "$SCRATCH/files.txt" | while IFS= read -r f; do rm -f "$TREE/$f"; done

CURRENT=""  # the file of the scratch copy now mutated
restore() { if [ -n "$CURRENT" ]; then cp "$ROOT/$CURRENT" "$TREE/$CURRENT"; CURRENT=""; fi; }
trap restore EXIT
trap 'restore; exit 130' INT TERM

ANY_MEMORY=0
for i in "${SELECTED[@]}"; do [ "${MEMORY[i]}" = memory ] && ANY_MEMORY=1; done
LEGS=(linux); [ "$ANY_MEMORY" = 1 ] && LEGS+=(linux-asan)
export WINEDEBUG=-all

build() { # $1: leg, $2: log; true when it built
  (cd "$TREE" && { [ -f "build/$1/build.ninja" ] || cmake --preset "$1"; } &&
    cmake --build --preset "$1") >"$2" 2>&1
}
# Runs the leg's suite (the format check aside: a mutant is no format
# fault); prints the first test that did not pass, nothing when all did.
run_tests() { # $1: leg, $2: log
  local rc=0
  (cd "$TREE" && timeout -k 10 "$LIMIT" ctest --preset "$1" -j "$JOBS" --stop-on-failure \
    -E '^clang_format$') >"$2" 2>&1 || rc=$?
  [ "$rc" = 0 ] && return 0
  local first
  first="$(grep -E 'Test +#[0-9]+: ' "$2" | grep -vE ' Passed +[0-9.]+ sec| Skipped ' | head -1 |
    sed -E 's/.*Test +#[0-9]+: ([^ ]+).*/\1/')"
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then first="${first:-the run} (over ${LIMIT} s)"; fi
  echo "${first:-ctest exit $rc}"
}

START=$(date +%s)
echo "control: the unmutated tree (${LEGS[*]})"
for leg in "${LEGS[@]}"; do
  build "$leg" "$LOGS/control-$leg-build.log" ||
    { echo "control: $leg does not build (see $LOGS/control-$leg-build.log)" >&2; exit 1; }
  failed="$(run_tests "$leg" "$LOGS/control-$leg-test.log")"
  [ -z "$failed" ] || { echo "control: $leg fails $failed (see $LOGS/control-$leg-test.log)" >&2; exit 1; }
done

killed=0; survived=0; broken=0; SURVIVORS=()
for i in "${SELECTED[@]}"; do
  name="${NAMES[i]}"; file="${FILES[i]}"
  content="$(read_all "$ROOT/$file")"
  CURRENT="$file"
  printf '%s' "${content/"${FROM[i]}"/"${TO[i]}"}" >"$TREE/$file"
  legs=(linux); [ "${MEMORY[i]}" = memory ] && legs+=(linux-asan)
  verdict=""
  for leg in "${legs[@]}"; do
    log="$LOGS/$name-$leg"
    if ! build "$leg" "$log-build.log"; then verdict="BROKEN"; break; fi
    failed="$(run_tests "$leg" "$log-test.log")"
    if [ -n "$failed" ]; then verdict="killed by $failed$([ "$leg" = linux ] || echo " ($leg)")"; break; fi
  done
  restore
  case "$verdict" in
    killed*) killed=$((killed + 1)); printf 'killed   %-44s %s\n' "$name" "${verdict#killed }" ;;
    BROKEN) broken=$((broken + 1)); printf 'BROKEN   %-44s does not build: %s\n' "$name" "$log-build.log" ;;
    *) survived=$((survived + 1)); SURVIVORS+=("$name"); printf 'SURVIVED %-44s\n' "$name" ;;
  esac
done

secs=$(($(date +%s) - START))
summary="$(date -u +%Y-%m-%d) at $AT: ${#SELECTED[@]} mutants, $killed killed, $survived survived, $broken did not build, in $((secs / 60)) min $((secs % 60)) s (-j $JOBS)"
echo "$summary"
[ ${#SURVIVORS[@]} -eq 0 ] || echo "survivors: ${SURVIVORS[*]}"
echo "$summary" >"$SCRATCH/last.txt"
[ "$survived" = 0 ] && [ "$broken" = 0 ]
