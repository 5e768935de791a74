#!/usr/bin/env bash
# The history's lock between processes, through th_lock_holder (see
# lock_holder.cpp). Usage:
#   lock_between_processes.sh back-to-back WORK HOLDER [RUNNER]
#     one process flushes back to back while another flushes 20 times:
#     every flush of the second gives 0 (it waits its turn, never the
#     bound out) and so does every one of the first. Counts, no clock.
#   lock_between_processes.sh beside WORK LINUX_HOLDER WINDOWS_HOLDER RUNNER
#     the Linux library's lock and the DLL's under Wine, on one history:
#     a hold of either makes the other's attempt busy, and once it ends
#     the other takes the lock. Exits 77 (skipped) without the Linux
#     holder (built by the linux leg) .
# RUNNER runs a Windows program (wine); a Windows program is given its
# paths as Z:\... names.
set -u
mode=$1 work=$2
rm -rf "$work" && mkdir -p "$work" || exit 1
fail=0
winpath() { echo "Z:${1//\//\\}"; }

# Waits until the file exists or the process is gone.
wait_for() {  # file pid
  while [ ! -e "$1" ] && kill -0 "$2" 2>/dev/null; do sleep 0.02; done
  [ -e "$1" ]
}

if [ "$mode" = back-to-back ]; then
  holder=$3 runner=${4:-}
  main=$work/history.dat stop=$work/stop
  name() { if [ -n "$runner" ]; then winpath "$1"; else echo "$1"; fi; }
  $runner "$holder" flush-turns "$(name "$main")" 1 >/dev/null  # the history exists
  $runner "$holder" flush-loop "$(name "$main")" "$(name "$stop")" &
  loop=$!
  sleep 0.5  # the loop is under way (the verdict does not rest on it)
  $runner "$holder" flush-turns "$(name "$main")" 20
  turns=$?
  touch "$stop"
  wait "$loop"
  looped=$?
  echo "back to back: the second writer's flushes not 0: $turns; the first's: $looped"
  [ "$turns" = 0 ] && [ "$looped" = 0 ] || fail=1
  exit $fail
fi

if [ "$mode" = beside ]; then
  linux=$3 windows=$4 runner=$5
  if [ ! -x "$linux" ]; then
    echo "skipped: no Linux holder at $linux (build the linux preset first)"
    exit 77
  fi
  main=$work/history.dat
  for first in linux windows; do
    held=$work/held.$first release=$work/release.$first
    if [ $first = linux ]; then
      "$linux" hold "$main" "$held" "$release" &
      other() { $runner "$windows" try "$(winpath "$main")"; }
    else
      $runner "$windows" hold "$(winpath "$main")" "$(winpath "$held")" "$(winpath "$release")" &
      other() { "$linux" try "$main"; }
    fi
    pid=$!
    if ! wait_for "$held" "$pid"; then
      echo "the $first holder did not take the lock"
      exit 1
    fi
    other
    r=$?
    echo "$first holds: the other's attempt gives $r (1: busy)"
    [ $r = 1 ] || fail=1
    touch "$release"
    wait "$pid" || fail=1
    other
    r=$?
    echo "$first let go: the other's attempt gives $r (0: taken)"
    [ $r = 0 ] || fail=1
  done
  exit $fail
fi
exit 2
