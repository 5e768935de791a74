#!/usr/bin/env bash
# How a whole save reaches the OS (Linux): a session saves a history of
# about 3 MB under strace, and every write(2) of the history file and its
# copy is read from the trace. Between the zeroed header and the real one
# (50 bytes each) the blocks must go out as the save's buffer holds them:
# pieces of exactly 1 MiB, the last one shorter, nothing split smaller.
#
#   bash save_writes.sh HOST WORK    (HOST: th_crash_host; WORK is emptied)
#
# Exits 0 when every file was written so, 1 when not, 2 when the check
# could not run.
set -uo pipefail

HOST=${1:?usage: save_writes.sh HOST WORK}
WORK=${2:?usage: save_writes.sh HOST WORK}
if ! command -v strace >/dev/null 2>&1; then
  echo "save_writes.sh: strace is missing (bash scripts/setup.sh linux installs it)" >&2
  exit 2
fi
rm -rf "$WORK"
mkdir -p "$WORK"
H="$WORK/history.dat"
# A history of 360 records of about 8 KB first; the traced session then
# adds one record, so that its flush writes both files whole.
"$HOST" "$H" "$WORK/events-1" init big:360 flush uninit >"$WORK/host.log" 2>&1 || {
  cat "$WORK/host.log" >&2
  exit 2
}
strace -f -y -qq -e trace=write -o "$WORK/trace" \
  "$HOST" "$H" "$WORK/events-2" init add:1 flush uninit >"$WORK/host.log" 2>&1 || {
  cat "$WORK/host.log" >&2
  exit 2
}
# Lines such as: 123 write(4</path/history.dat>, "..."..., 1048576) = 1048576
awk -v main="$H" '
  match($0, /write\([0-9]+<[^>]*>/) {
    call = substr($0, RSTART, RLENGTH)
    sub(/^write\([0-9]+</, "", call)
    sub(/>$/, "", call)
    if (call != main && call != main ".bak") next
    n = $NF + 0
    sizes[call] = sizes[call] " " n
  }
  END {
    bad = 0
    files = 0
    for (f in sizes) {
      ++files
      k = split(substr(sizes[f], 2), s, " ")
      # 50 (zeroed header), the blocks, 50 (the header)
      ok = k >= 4 && s[1] == 50 && s[k] == 50 && s[k - 1] > 0 && s[k - 1] <= 1048576
      for (i = 2; i < k - 1; ++i) ok = ok && s[i] == 1048576
      printf "%s: %d writes:%s %s\n", f, k, sizes[f], ok ? "ok" : "SPLIT"
      bad += !ok
    }
    if (files != 2) {
      print "save_writes.sh: expected writes of both files, found " files
      exit 1
    }
    exit bad > 0
  }' "$WORK/trace"
