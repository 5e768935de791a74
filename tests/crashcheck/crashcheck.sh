#!/usr/bin/env bash
# The crash check below the library (Linux): each scenario prepares a
# history folder, runs one host session over it under strace, and hands the
# trace of the folder's system calls to th_crashcheck, which loads every
# state a power cut could have left there (crashcheck.cpp says which) in a
# new process and checks the tree each one gives.
#
#   bash crashcheck.sh --host H --loader L --check C --work DIR [SCENARIO...]
#   bash crashcheck.sh --dll [--host H.exe] [--loader L] [--check C] [--work DIR] [SCENARIO...]
#
# H, L, C: th_crash_host, th_crash_load, th_crashcheck. DIR is emptied and
# used for the folders and traces. With --dll the host is the Windows one
# (th_crash_host.exe beside taskhistory.dll, by default that of
# build/win32), run under Wine, and the loader and the check are the native
# ones (by default those of build/linux: the file format is the same, and
# what is checked is what the DLL wrote); DIR defaults to
# build/win32/crashcheck-dll. Under Wine the host's file operations are
# made partly by the Wine server: the check starts a server of its own
# (in the Wine prefix $TH_CRASHCHECK_WINEPREFIX, by default one made in
# DIR; its server is stopped first) and a program that keeps it and
# Wine's system processes up, and strace follows the server and the host
# together. Without scenarios every one runs; the
# names are the functions scenario_*. TH_CRASHCHECK_SAMPLES (default 512)
# and TH_CRASHCHECK_SEED (default 1) set the sample of a stretch with more
# than TH_CRASHCHECK_EXHAUSTIVE (default 4096) states. Exits 0 when every
# scenario passed, 1 when one failed, 2 when the check could not run.
set -uo pipefail

HOST="" LOADER="" CHECK="" WORK="" DLL=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --dll) DLL=1; shift ;;
    --host) HOST=$2; shift 2 ;;
    --loader) LOADER=$2; shift 2 ;;
    --check) CHECK=$2; shift 2 ;;
    --work) WORK=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ -n "$DLL" ]; then
  ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  HOST=${HOST:-$ROOT/build/win32/th_crash_host.exe}
  LOADER=${LOADER:-$ROOT/build/linux/tests/crashcheck/th_crash_load}
  CHECK=${CHECK:-$ROOT/build/linux/tests/crashcheck/th_crashcheck}
  WORK=${WORK:-$ROOT/build/win32/crashcheck-dll}
  for tool in wine wineserver wineboot; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "crashcheck.sh: $tool is missing (bash scripts/setup.sh installs Wine)" >&2
      exit 2
    fi
  done
  for program in "$HOST" "$(dirname "$HOST")/taskhistory.dll" "$LOADER" "$CHECK"; do
    if [ ! -f "$program" ]; then
      echo "crashcheck.sh: $program is missing (build the win32 and linux presets)" >&2
      exit 2
    fi
  done
fi
if [ -z "$HOST" ] || [ -z "$LOADER" ] || [ -z "$CHECK" ] || [ -z "$WORK" ]; then
  echo "usage: crashcheck.sh [--dll] --host H --loader L --check C --work DIR [SCENARIO...]" >&2
  exit 2
fi
if ! command -v strace >/dev/null 2>&1; then
  echo "crashcheck.sh: strace is missing (bash scripts/setup.sh linux installs it)" >&2
  exit 2
fi

# Read-only files stop a writer only when it is not root: as root the
# traced host runs as nobody (setpriv), in a folder that nobody owns.
AS_OTHER=()
if [ "$(id -u)" -eq 0 ]; then
  if ! command -v setpriv >/dev/null 2>&1; then
    echo "crashcheck.sh: running as root, but setpriv is missing to run the host as nobody" >&2
    exit 2
  fi
  AS_OTHER=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi

TRACED=openat,open,creat,write,pwrite64,writev,pwritev,pwritev2,ftruncate,fsync,fdatasync
TRACED=$TRACED,rename,renameat,renameat2,unlink,unlinkat,link,linkat,sync_file_range,close
TRACED=$TRACED,lseek,read,pread64
# A 32-bit process's names of the same calls (the Wine server and client of
# the DLL's host are 32-bit processes).
TRACED=$TRACED,ftruncate64,_llseek

rm -rf "$WORK"
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
# nobody may not enter a build folder (one below /root): as root the
# scenarios' folders go below $TMPDIR (or /tmp) instead, with a copy of the
# host and the library that nobody can run; the folder is removed when
# every scenario passed and named when one failed.
HOST_OTHER=$HOST
OTHER_ENV=()
if [ "${#AS_OTHER[@]}" -gt 0 ] && [ -n "$DLL" ]; then
  # Under Wine as root, every session runs as nobody (a Wine prefix and
  # server belong to one user): the host's user changes nothing else.
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/th-crashcheck-dll.XXXXXX") || exit 2
  chmod 0755 "$WORK"
  mkdir -p "$WORK/bin"
  cp "$HOST" "$(dirname "$HOST")/taskhistory.dll" "$WORK/bin/"
  chmod -R a+rX "$WORK/bin"
  HOST="$WORK/bin/$(basename "$HOST")"
  HOST_OTHER=$HOST
elif [ "${#AS_OTHER[@]}" -gt 0 ]; then
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/th-crashcheck.XXXXXX") || exit 2
  chmod 0755 "$WORK"
  mkdir -p "$WORK/bin"
  library=$(ldd "$HOST" | awk '/libtaskhistory/ {print $3}')
  if [ ! -f "$library" ]; then
    echo "crashcheck.sh: the host's library is not found (ldd $HOST)" >&2
    exit 2
  fi
  cp "$HOST" "$library" "$WORK/bin/"
  chmod -R a+rX "$WORK/bin"
  HOST_OTHER="$WORK/bin/$(basename "$HOST")"
  OTHER_ENV=(env "LD_LIBRARY_PATH=$WORK/bin")
fi

# ---- Wine (--dll) -------------------------------------------------------------

# The Windows path of a path (Wine's drive Z: is the root).
win_path() { printf 'Z:%s' "${1//\//\\}"; }

WINE_AS=()   # who runs Wine: nobody as root, else the caller
WINE_ENV=()  # the environment of every Wine program
SERVER=""    # the pid of the Wine server that the traces follow
HOLDER=""    # the pid of the program that keeps the server's session up
if [ -n "$DLL" ]; then
  [ "${#AS_OTHER[@]}" -gt 0 ] && WINE_AS=("${AS_OTHER[@]}")
  prefix=${TH_CRASHCHECK_WINEPREFIX:-$WORK/wine}
  mkdir -p "$prefix" "$WORK/home"
  [ "${#WINE_AS[@]}" -gt 0 ] && chown 65534:65534 "$prefix" "$WORK/home"
  # Without TMPDIR Wine keeps its server's socket in /tmp, which any user
  # can write to (a TMPDIR of the caller's may not be nobody's).
  WINE_ENV=(env -u TMPDIR "WINEPREFIX=$prefix" WINEDEBUG=-all "HOME=$WORK/home"
    "WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=d")
  wine_run() { "${WINE_AS[@]}" "${WINE_ENV[@]}" "$@"; }
  # Only this prefix's server is stopped: the check's own.
  wine_run wineserver -k >/dev/null 2>&1
  if [ ! -f "$prefix/system.reg" ]; then
    wine_run wineboot -i >"$WORK/wineboot.log" 2>&1 && wine_run wineserver -w || {
      echo "crashcheck.sh: cannot make the Wine prefix $prefix ($WORK/wineboot.log)" >&2
      exit 2
    }
  fi
  # Started as a simple command, so that $! is the server itself.
  "${WINE_AS[@]}" "${WINE_ENV[@]}" wineserver -f -p >/dev/null 2>&1 &
  SERVER=$!
  mkfifo "$WORK/hold"
  chmod 0666 "$WORK/hold"
  [ "${#WINE_AS[@]}" -gt 0 ] && chmod 0777 "$WORK"
  "${WINE_AS[@]}" "${WINE_ENV[@]}" wine "$HOST" --hold "$(win_path "$WORK/held")" <"$WORK/hold" >/dev/null 2>&1 &
  HOLDER=$!
  exec 9>"$WORK/hold"
  stop_wine() {
    exec 9>&-
    wait "$HOLDER"
    wine_run wineserver -k >/dev/null 2>&1
    wait "$SERVER"
  }
  trap stop_wine EXIT
  # Wine's first program starts its system processes: a few seconds.
  for _ in $(seq 600); do
    [ -e "$WORK/held" ] && break
    kill -0 "$HOLDER" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -e "$WORK/held" ]; then
    echo "crashcheck.sh: the Wine session did not start (prefix $prefix)" >&2
    exit 2
  fi
fi


# Sets CMD to the host's command line: $1 "self" or "other", $2 the
# history, $3 the events file, the rest the steps.
host_command() {
  local who=$1 history=$2 events=$3
  shift 3
  if [ -n "$DLL" ]; then
    CMD=("${WINE_AS[@]}" "${WINE_ENV[@]}" wine "$HOST" "$(win_path "$history")"
      "$(win_path "$events")" "$@")
  elif [ "$who" = other ]; then
    CMD=("${OTHER_ENV[@]}" "${AS_OTHER[@]}" "$HOST_OTHER" "$history" "$events" "$@")
  else
    CMD=("$HOST" "$history" "$events" "$@")
  fi
}

F=""  # the history folder of the scenario running
H=""  # its history path

# An untraced session over the scenario's history (its preparation).
session() {
  host_command self "$H" "$WORK/prepare.events" "$@"
  "${CMD[@]}" >/dev/null 2>&1 || {
    echo "crashcheck.sh: preparing session $* failed" >&2
    exit 2
  }
}

# Gives the folder and everything in it to the user the host runs as.
give_away() {
  [ "${#AS_OTHER[@]}" -gt 0 ] && chown -R 65534:65534 "$F"
  chmod 0777 "$F"
  return 0
}

# The traced session, then the check of its trace. $1: "self" or "other"
# (the user the host runs as); the rest: the host's steps. SAMPLES, when
# set, is the scenario's own number of samples.
traced() {
  local who=$1
  shift
  local out="$WORK/$SCENARIO"
  mkdir -p "$out/events" "$out/scratch"
  chmod 0777 "$out/events"
  # What the preparation left belongs to the user the sessions run as.
  [ "${#WINE_AS[@]}" -gt 0 ] && chown -R 65534:65534 "$F"
  cp -a "$F" "$out/initial"
  host_command "$who" "$H" "$out/events/events" "$@"
  local rc=0
  if [ -n "$DLL" ]; then
    # strace follows the Wine server and the host; once the host is done
    # the shell between them stops strace (-I1: the signal ends it), which
    # leaves the server running, untraced, for the next scenario. Whatever
    # call the server is in then stays without its end in the trace
    # (th_crashcheck takes one outside the folder). SIGTERM, as a shell
    # started in the background (without job control) has SIGINT ignored,
    # and so would strace. The subshell's stderr takes the shell's word
    # that strace was terminated.
    (
      strace -I1 -f -p "$SERVER" -y -xx -s 4194304 -qq -e trace="$TRACED" -o "$out/trace" \
        sh -c '"$@"; echo $? >"$0"; kill -TERM $PPID' "$out/host.rc" "${CMD[@]}" >"$out/host.log" 2>&1
      true
    ) 2>/dev/null
    rc=$(cat "$out/host.rc" 2>/dev/null || echo 2)
  else
    strace -f -y -xx -s 4194304 -qq -e trace="$TRACED" -o "$out/trace" \
      "${CMD[@]}" >"$out/host.log" 2>&1 || rc=$?
  fi
  if [ "$rc" -ne 0 ]; then
    echo "crashcheck.sh: $SCENARIO: the host failed:" >&2
    cat "$out/host.log" >&2
    return 2
  fi
  "$CHECK" --trace "$out/trace" --folder "$F" --name "$(basename "$H")" \
    --events "$out/events/events" --initial "$out/initial" --loader "$LOADER" \
    --scratch "$out/scratch" --keep "$out/failed" \
    --exhaustive "${TH_CRASHCHECK_EXHAUSTIVE:-4096}" --samples "${SAMPLES:-${TH_CRASHCHECK_SAMPLES:-512}}" \
    --seed "${TH_CRASHCHECK_SEED:-1}"
}

# ---- Scenarios: each prepares $F and runs `traced` once ------------------------

# No history yet: the default tree's first save, then one over it.
scenario_first_save() { traced self init add:3 flush add:2 flush; }

# Whole saves written over both files in place.
scenario_whole() {
  session init add:6 flush
  traced self init add:1 flush del:1 add:2 flush
}

# Patches: records changed without changing their size.
scenario_patched() {
  session init add:6 flush
  traced self init flush patch flush patch flush
}

# Flushes with nothing changed, before and after a restart.
scenario_unchanged() {
  session init add:4 flush
  traced self init flush flush restart flush flush
}

# A save shorter than the files it is written over (they are cut).
scenario_shorter() {
  session init add:30 flush
  traced self init del:25 flush
}

# A read-only main file: the copy takes every save (replaced whole), over
# several flushes and a restart.
scenario_read_only_main() {
  session init add:4 flush
  give_away
  chmod 0444 "$H"
  traced other init add:1 flush add:1 flush restart add:1 flush flush
}

# Both files read-only: every flush gives -3 and nothing changes.
scenario_both_read_only() {
  session init add:4 flush
  give_away
  chmod 0444 "$H" "$H.bak"
  traced other init add:1 flush restart add:1 flush
}

# The main file missing: the copy loads, the main file is made anew.
scenario_missing_main() {
  session init add:4 flush
  rm "$H"
  traced self init add:1 flush add:1 flush
}

# The copy deleted.
scenario_deleted_copy() {
  session init add:4 flush
  rm "$H.bak"
  traced self init add:1 flush add:1 flush
}

# A damaged main file (cut short): the copy loads and the main file is
# kept aside (renamed to .kept) before the first save over it.
scenario_kept_main() {
  session init add:6 flush
  truncate -s -200 "$H"
  traced self init add:1 flush
}

# A copy holding an older history of another length beside a main file
# that loads whole: the copy is kept aside before it is saved over.
scenario_kept_copy() {
  session init add:3 flush
  cp "$H" "$WORK/older"
  session init add:3 flush
  cp "$WORK/older" "$H.bak"
  traced self init add:1 flush
}

# The copy a hard link to the main file: one file under two names.
scenario_hard_linked_copy() {
  session init add:4 flush
  rm "$H.bak"
  ln "$H" "$H.bak"
  traced self init add:1 flush add:1 flush
}

# A large history (about 3 MB): whole saves written in several pieces,
# and a patch of 40 records spread over it. Each of its states takes a
# load of 3 MB: 128 samples of a stretch with too many states.
scenario_large() {
  session init big:360 flush
  SAMPLES=128 traced self init add:1 flush patch:40 flush
}

SCENARIOS=(first_save whole patched unchanged shorter read_only_main both_read_only missing_main
  deleted_copy kept_main kept_copy hard_linked_copy large)
[ "$#" -gt 0 ] && SCENARIOS=("$@")

failed=()
for SCENARIO in "${SCENARIOS[@]}"; do
  if ! declare -F "scenario_$SCENARIO" >/dev/null; then
    echo "crashcheck.sh: no scenario $SCENARIO (scenarios: ${SCENARIOS[*]})" >&2
    exit 2
  fi
  F="$WORK/$SCENARIO/folder"
  H="$F/history.dat"
  mkdir -p "$F"
  # Under Wine as root, nobody runs every session, the preparation too.
  [ "${#WINE_AS[@]}" -gt 0 ] && give_away
  echo "== $SCENARIO"
  "scenario_$SCENARIO"
  rc=$?
  if [ "$rc" -eq 2 ]; then
    echo "crashcheck.sh: $SCENARIO could not run (its folder is in $WORK/$SCENARIO)" >&2
    exit 2
  fi
  [ "$rc" -ne 0 ] && failed+=("$SCENARIO")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "crashcheck.sh: FAILED: ${failed[*]} (the folders and traces are in $WORK)"
  exit 1
fi
if [ -n "$DLL" ]; then
  stop_wine
  trap - EXIT
fi
[ "${#AS_OTHER[@]}" -gt 0 ] && rm -rf "$WORK"
echo "crashcheck.sh: ${#SCENARIOS[@]} scenarios passed"
