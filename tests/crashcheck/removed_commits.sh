#!/usr/bin/env bash
# Shows that the crash check sees a missing commit: for each change in the
# table below (a commit or a folder commit taken out of the POSIX platform
# layer) a copy of the source tree gets the change, is built in a scratch
# folder, and the crash check runs over it; each must fail. The source
# tree itself is not touched. Not part of the test command (each change is
# a build of its own: about a minute in all).
#
#   bash tests/crashcheck/removed_commits.sh [WORK]   (default /tmp/th-removed-commits)
#   bash tests/crashcheck/removed_commits.sh --dll [WORK]   (default /tmp/th-removed-commits-dll)
#
# With --dll the changes are those of the Windows platform layer, the copy
# is built for win32 (MinGW-w64) and checked under Wine (crashcheck.sh
# --dll), with the loader and the check of this tree's build/linux.
#
# Prints each change as caught or MISSED, and exits 1 when one was missed
# or the unchanged copy fails.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
DLL=""
if [ "${1:-}" = --dll ]; then
  DLL=1
  shift
fi

# name | the text in $FILE | what it becomes
if [ -z "$DLL" ]; then
  WORK="${1:-/tmp/th-removed-commits}"
  FILE=src/platform/platform_posix.cpp
  CHANGES=(
    "no data commit|    if (::fdatasync(fd_) != 0) return false;|    (void)fd_;"
    "no folder commit|  const bool ok = ::fsync(fd) == 0;|  const bool ok = true;"
    "no folder commit after a rename|    sync_folder(folder_of(to));  // the rename has happened; a failed sync is not undone|    // (no folder commit)"
    "no folder commit of a new file|    if (!sync_folder(new_folder_)) return false;|    // (no folder commit)"
  )
else
  WORK="${1:-/tmp/th-removed-commits-dll}"
  FILE=src/platform/platform_windows.cpp
  NATIVE="$ROOT/build/linux/tests/crashcheck"
  if [ ! -x "$NATIVE/th_crashcheck" ] || [ ! -x "$NATIVE/th_crash_load" ]; then
    echo "the native loader and check are missing in $NATIVE (build the linux preset)"
    exit 2
  fi
  CHANGES=(
    "no data commit|    if (FlushFileBuffers(h_) == 0) return false;|    (void)h_;"
    "no folder commit|  FlushFileBuffers(h);|  (void)h;"
    "no folder commit after a rename|    if (moved) commit_folder(folder_of(to));|    // (no folder commit)"
    "no folder commit of a new file|      commit_folder(new_folder_);|      // (no folder commit)"
  )
fi

# Copies the working tree (tracked and new files, not the build folders).
copy_tree() {  # destination
  rm -rf "$1"
  mkdir -p "$1"
  (cd "$ROOT" && git ls-files -co --exclude-standard -z | xargs -0 tar -cf -) | tar -xmf - -C "$1"
}

# Puts the tree's own $FILE back in the copy. Each copy is newer than the
# last build, so that the build takes it.
restore() {
  cp "$ROOT/$FILE" "$WORK/src/$FILE"
  touch "$WORK/src/$FILE"
}

# Builds the copy at $1 and runs the crash check over it; the check's
# exit status.
build_and_check() {  # source, build, log
  if [ -n "$DLL" ]; then
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$1/cmake/toolchains/i686-w64-mingw32.cmake" >"$3" 2>&1 &&
      cmake --build "$2" --target th_crash_host >>"$3" 2>&1 || return 2
    TMPDIR="$WORK" TH_CRASHCHECK_WINEPREFIX="$WORK/wineprefix" bash "$1/tests/crashcheck/crashcheck.sh" --dll --host "$2/th_crash_host.exe" \
      --loader "$NATIVE/th_crash_load" --check "$NATIVE/th_crashcheck" --work "$2/crashcheck" >>"$3" 2>&1
    return
  fi
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$3" 2>&1 &&
    cmake --build "$2" --target th_crash_host th_crash_load th_crashcheck >>"$3" 2>&1 || return 2
  TMPDIR="$WORK" bash "$1/tests/crashcheck/crashcheck.sh" --host "$2/tests/crashcheck/th_crash_host" \
    --loader "$2/tests/crashcheck/th_crash_load" --check "$2/tests/crashcheck/th_crashcheck" \
    --work "$2/crashcheck" >>"$3" 2>&1
}

mkdir -p "$WORK"
missed=0
copy_tree "$WORK/src"
build_and_check "$WORK/src" "$WORK/build" "$WORK/unchanged.log"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "the unchanged tree fails the crash check (exit $rc, $WORK/unchanged.log)"
  exit 1
fi
echo "unchanged: passes"
for change in "${CHANGES[@]}"; do
  IFS='|' read -r name from to <<<"$change"
  restore
  if ! FROM="$from" TO="$to" python3 - "$WORK/src/$FILE" <<'EOF'; then
import os, sys
path = sys.argv[1]
text = open(path).read()
if text.count(os.environ["FROM"]) != 1:
    sys.exit(1)
open(path, "w").write(text.replace(os.environ["FROM"], os.environ["TO"]))
EOF
    echo "$name: the text to change is not in $FILE once"
    missed=1
    continue
  fi
  log="$WORK/${name// /_}.log"
  build_and_check "$WORK/src" "$WORK/build" "$log"
  rc=$?
  failing=$(sed -n 's/^crashcheck.sh: FAILED: //p' "$log")
  case $rc in
    1) echo "$name: caught (failing scenarios: $failing; $log)" ;;
    0) echo "$name: MISSED ($log)"; missed=1 ;;
    *) echo "$name: the build or the check broke (exit $rc, $log)"; missed=1 ;;
  esac
done
restore
exit $missed
