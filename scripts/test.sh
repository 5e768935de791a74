#!/usr/bin/env bash
# The project's test command. Installs what its legs need and is missing
# (scripts/setup.sh: as root, through apt-get), then configures, builds and
# tests every leg, and prints a summary per leg. Exits 0 only when every
# leg passed; 2 when packages are missing and it cannot install them.
#
#   bash scripts/test.sh              all legs
#   bash scripts/test.sh linux win32  the named legs only
#
# Each leg is a function leg_<name> (dashes become underscores) that
# returns non-zero on failure and calls record_leg; add a leg by writing
# its function and adding its name to LEGS. Logs go to build/logs/.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
LOG_DIR="$ROOT/build/logs"

LEGS=(linux linux-asan linux-tsan linux-clang win32 win64 fuzz)

# ---- Packages ------------------------------------------------------------------

# What the legs to run need, through scripts/setup.sh (which installs only
# what is missing, and exits 2 when it cannot).
install_packages() {
  bash "$ROOT/scripts/setup.sh" "$@" || exit 2
}

# ---- Running a preset ---------------------------------------------------------------

declare -A LEG_SUMMARY=()
declare -A LEG_FAILED=()
declare -A LEG_SECONDS=()
TOTAL_PASSED=0
TOTAL_FAILED=0

record_leg() {  # leg, "ok" or "FAILED", text
  LEG_SUMMARY[$1]="$2: $3"
  [ "$2" = ok ] || LEG_FAILED[$1]=1
}

show_log_tail() {
  echo "---- last lines of $1"
  tail -n 60 "$1"
}

# Configures and builds a preset; records the failure of either step.
configure_and_build() {  # leg, preset
  local leg=$1 preset=$2 log="$LOG_DIR/$2"
  echo "== $leg: configure and build (preset $preset)"
  if ! cmake --preset "$preset" >"$log-configure.log" 2>&1; then
    show_log_tail "$log-configure.log"
    record_leg "$leg" FAILED "configure failed ($log-configure.log)"
    return 1
  fi
  if ! cmake --build --preset "$preset" >"$log-build.log" 2>&1; then
    show_log_tail "$log-build.log"
    record_leg "$leg" FAILED "build failed ($log-build.log)"
    return 1
  fi
}

# Runs the preset's tests with `jobs` in parallel and records the counts.
run_tests() {  # leg, preset, jobs
  local leg=$1 preset=$2 jobs=$3 log="$LOG_DIR/$2-test.log" rc counts failed total
  echo "== $leg: tests (ctest -j$jobs)"
  ctest --preset "$preset" -j "$jobs" --timeout 900 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  counts=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  failed=$(echo "$counts" | awk '{print $1}')
  total=$(echo "$counts" | awk '{print $6}')
  failed=${failed:-0}
  total=${total:-0}
  TOTAL_PASSED=$((TOTAL_PASSED + total - failed))
  TOTAL_FAILED=$((TOTAL_FAILED + failed))
  if [ "$rc" -ne 0 ] || [ "$total" -eq 0 ]; then
    record_leg "$leg" FAILED "$((total - failed)) passed, $failed failed of $total ($log)"
    return 1
  fi
  record_leg "$leg" ok "$total passed, 0 failed"
}

run_preset() {  # leg, preset, ctest jobs
  configure_and_build "$1" "$2" && run_tests "$1" "$2" "$3"
}

# ---- Legs -----------------------------------------------------------------------------

leg_linux() { run_preset linux linux 2; }

leg_linux_asan() {
  ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    run_preset linux-asan linux-asan 2
}

# Clang with -Wthread-safety -Werror over the library (a locking mistake
# stops the build) and a debug build, in which every function that expects
# the store's lock held checks that it is.
leg_linux_clang() { run_preset linux-clang linux-clang 2; }

leg_linux_tsan() {
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" run_preset linux-tsan linux-tsan 2
}

# Wine: one prefix for this checkout and bitness, made once, and one wine
# server kept running for the whole leg. Without it each test would start
# a server of its own, which keeps the test's output open (and CTest
# waiting) for seconds after the test has ended. The 32-bit leg's prefix
# is a 32-bit one (WINEARCH=win32), as it was before wine64 came to be
# installed beside wine32; the 64-bit leg's runs 64-bit programs and,
# through WoW64, 32-bit ones.
WINE_STARTED=""

start_wine() {  # win32 or win64
  local arch=$1 loader=wine
  if [ "$arch" = win64 ]; then
    export WINEPREFIX="${TH_WINEPREFIX64:-$ROOT/build/wineprefix64}"
    # Debian's wine64 loader is not on the PATH.
    loader=$(command -v wine64 || echo /usr/lib/wine/wine64)
  else
    export WINEPREFIX="${TH_WINEPREFIX:-$ROOT/build/wineprefix}"
  fi
  export WINEDEBUG=-all
  mkdir -p "$WINEPREFIX"
  WINEARCH=$arch wineserver -p600 </dev/null >/dev/null 2>&1
  WINE_STARTED=1
  # Creates the prefix on the first run (which takes a while), so that no
  # test pays for it and runs into its timeout.
  WINEARCH=$arch "$loader" wineboot -i </dev/null >"$LOG_DIR/wineboot-$arch.log" 2>&1
}

stop_wine() {
  [ -n "$WINE_STARTED" ] && wineserver -k >/dev/null 2>&1
  WINE_STARTED=""
}
trap stop_wine EXIT

# A Windows leg: the build, then its tests serially under the leg's Wine.
run_wine_leg() {  # win32 or win64
  local leg=$1 rc
  configure_and_build "$leg" "$leg" || return 1
  if ! start_wine "$leg"; then
    record_leg "$leg" FAILED "wine could not start ($LOG_DIR/wineboot-$leg.log)"
    stop_wine
    return 1
  fi
  run_tests "$leg" "$leg" 1
  rc=$?
  stop_wine
  return $rc
}

leg_win32() { run_wine_leg win32; }

# The 64-bit DLL: the unit tests and the host tests under 64-bit Wine
# (the test preset leaves out the tool's cases and the crash check, which
# the win32 leg runs on the 32-bit programs that ship), and the exchange
# of history files with the 32-bit DLL and the Linux library of the legs
# before it.
leg_win64() { run_wine_leg win64; }

# Fuzzing: a clang build with libFuzzer, ASan and UBSan, every target run
# for its share of TH_FUZZ_TOTAL (default 180) seconds; a failing input is
# kept as a regression case that the normal suite replays.
leg_fuzz() {
  local log="$LOG_DIR/fuzz.log"
  echo "== fuzz: every target, ${TH_FUZZ_TOTAL:-180} s in all"
  bash "$ROOT/scripts/fuzz.sh" --total "${TH_FUZZ_TOTAL:-180}" 2>&1 | tee "$log"
  if [ "${PIPESTATUS[0]}" -ne 0 ]; then
    record_leg fuzz FAILED "a target failed or did not build ($log)"
    return 1
  fi
  record_leg fuzz ok "$(grep -c ' executions ' "$log") targets, no failure"
}

# ---- Main -------------------------------------------------------------------------------

main() {
  local legs=("$@") leg fn start leg_start
  [ "${#legs[@]}" -eq 0 ] && legs=("${LEGS[@]}")
  for leg in "${legs[@]}"; do
    declare -F "leg_${leg//-/_}" >/dev/null || { echo "unknown leg: $leg (legs: ${LEGS[*]})"; exit 2; }
  done
  install_packages "${legs[@]}"
  mkdir -p "$LOG_DIR"
  start=$SECONDS
  for leg in "${legs[@]}"; do
    fn="leg_${leg//-/_}"
    leg_start=$SECONDS
    "$fn" || true
    LEG_SECONDS[$leg]=$((SECONDS - leg_start))
    [ -n "${LEG_SUMMARY[$leg]:-}" ] || record_leg "$leg" FAILED "gave no result"
  done
  echo
  echo "== summary ($((SECONDS - start)) s)"
  for leg in "${legs[@]}"; do
    printf '  %-12s %5s s  %s\n' "$leg" "${LEG_SECONDS[$leg]}" "${LEG_SUMMARY[$leg]}"
  done
  echo "total: $TOTAL_PASSED passed, $TOTAL_FAILED failed"
  [ "${#LEG_FAILED[@]}" -eq 0 ]
}

main "$@"
