#!/usr/bin/env bash
# How th_crashcheck takes a trace that ends inside a call (Linux). Under
# Wine, strace is detached from the Wine server once the host has exited,
# wherever the server is then: its last call may be printed without its
# end, as its first half ("... <unfinished ...>") or as a last line with no
# newline. Such a call outside the folder, or a close, read or seek in it,
# must leave the verdict as it is; any other call in the folder stops the
# check (exit 2), since the replay cannot say what it did. A traced native
# session (a first save) is checked with each tail of the table below
# added to its trace.
#
#   bash trace_end.sh HOST LOADER CHECK WORK    (WORK is emptied)
#
# Exits 0 when every tail gave its verdict, 1 when one did not, 2 when the
# check could not run.
set -uo pipefail

HOST=${1:?usage: trace_end.sh HOST LOADER CHECK WORK}
LOADER=${2:?usage: trace_end.sh HOST LOADER CHECK WORK}
CHECK=${3:?usage: trace_end.sh HOST LOADER CHECK WORK}
WORK=${4:?usage: trace_end.sh HOST LOADER CHECK WORK}
if ! command -v strace >/dev/null 2>&1; then
  echo "trace_end.sh: strace is missing (bash scripts/setup.sh linux installs it)" >&2
  exit 2
fi
rm -rf "$WORK"
mkdir -p "$WORK/folder" "$WORK/initial" "$WORK/events"
WORK=$(cd "$WORK" && pwd)
F="$WORK/folder"
H="$F/history.dat"
TRACED=openat,open,creat,write,pwrite64,ftruncate,fsync,fdatasync,rename,renameat,renameat2
TRACED=$TRACED,unlink,unlinkat,link,linkat,close,lseek,read,pread64
strace -f -y -xx -s 4194304 -qq -e trace="$TRACED" -o "$WORK/trace" \
  "$HOST" "$H" "$WORK/events/events" init add:2 flush >"$WORK/host.log" 2>&1 || {
  cat "$WORK/host.log" >&2
  exit 2
}

# Each case: the exit th_crashcheck must give, then the tail (printf's
# format; P is the pid of a process other than the host's, as the Wine
# server is).
P=999999
CASES=(
  "0|"
  "0|$P read(7<pipe:[1]>, "
  "0|$P write(8<pipe:[2]>, \"\\\\x01\\\\x02\", 2 <unfinished ...>\n"
  "0|$P close(9<$H>"
  "0|$P pread64(9<$H>, \"\\\\x00\", 1, 0 <unfinished ...>\n"
  "2|$P pwrite64(9<$H>, \"\\\\x00\", 1, 4096"
  "2|$P write(9<$H.bak>, \"\\\\x00\", 1 <unfinished ...>\n"
  "2|$P rename(\"$F/x.tmp\", \"$H\""
  "2|$P unlinkat(10<$F>, \"history.dat.bak\", 0 <unfinished ...>\n"
  "2|$P fsync(10<$F>"
  "2|$P ftruncate64(9<$H>, 0"
)
failed=0
n=0
for c in "${CASES[@]}"; do
  n=$((n + 1))
  want=${c%%|*}
  cp "$WORK/trace" "$WORK/trace-$n"
  # shellcheck disable=SC2059 # the tail is a format
  printf "${c#*|}" >>"$WORK/trace-$n"
  rm -rf "$WORK/scratch"
  mkdir -p "$WORK/scratch"
  "$CHECK" --trace "$WORK/trace-$n" --folder "$F" --name history.dat --events "$WORK/events/events" \
    --initial "$WORK/initial" --loader "$LOADER" --scratch "$WORK/scratch" --keep "$WORK/failed-$n" \
    >"$WORK/check-$n.log" 2>&1
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "trace_end.sh: tail $n gave $got, not $want: $(tail -n 1 "$WORK/trace-$n")" >&2
    cat "$WORK/check-$n.log" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "trace_end.sh: ${#CASES[@]} tails gave their verdicts"
exit "$failed"
