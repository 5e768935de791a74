#!/usr/bin/env bash
# Branch coverage of the load and save code: builds the unit tests with
# gcc's --coverage, runs them (the power-loss tests at a tenth of their
# size), and prints gcov's branch figures for every src/historyfile/*.cpp
# and their total, counting all branches and then without the edges that
# only an exception takes (gcov marks them "(throw)"; the library throws
# nothing on purpose, they come from calls that may throw).
#
#   bash scripts/coverage.sh
#   TH_COVERAGE_BUILD: the build folder (default build/coverage)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TH_COVERAGE_BUILD:-$ROOT/build/coverage}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="--coverage" -DCMAKE_CXX_FLAGS="--coverage" \
  -DCMAKE_EXE_LINKER_FLAGS="--coverage" -DCMAKE_SHARED_LINKER_FLAGS="--coverage" >"$BUILD.configure.log"
cmake --build "$BUILD" --target taskhistory_tests >"$BUILD.build.log"
find "$BUILD" -name '*.gcda' -delete
(cd "$BUILD" && TH_POWERLOSS_SCALE=10 ./taskhistory_tests >"$BUILD.tests.log" 2>&1) ||
  { tail -n 30 "$BUILD.tests.log"; echo "the tests failed"; exit 1; }

OBJ="$BUILD/CMakeFiles/taskhistory_core.dir/src/historyfile"
echo "branch coverage of src/historyfile/*.cpp (branches taken at least once):"
GCOV_OUT="$BUILD/gcov"
rm -rf "$GCOV_OUT" && mkdir -p "$GCOV_OUT"
(cd "$GCOV_OUT" && gcov -b "$OBJ"/*.cpp.o >/dev/null 2>&1)
(cd "$BUILD" && gcov -b -n "$OBJ"/*.cpp.o 2>/dev/null) | awk '
  /^File .*src\/historyfile\/.*\.cpp/ { file = $2; gsub(/\x27/, "", file); sub(/.*\//, "", file); next }
  /^File / { file = "" }
  file != "" && /^Taken at least once:/ {
    split($0, a, /[:% ]+/); pct = a[5]; n = a[7]
    printf "  %-14s %6.2f%% of %d\n", file, pct, n
    taken += pct * n / 100; total += n; file = ""
  }
  END { if (total > 0) printf "  %-14s %6.2f%% of %d\n", "total", 100 * taken / total, total }'
echo "without exception edges:"
for f in "$GCOV_OUT"/*.cpp.gcov; do
  case "$(head -n 1 "$f")" in *src/historyfile/*) ;; *) continue ;; esac
  awk -v name="$(basename "$f" .gcov)" '
    /^branch/ && !/\(throw\)/ { n++; if ($0 ~ /taken [1-9]/ || $0 ~ /taken 0*\.[0-9]*[1-9]/) t++ }
    END { printf "  %-14s %6.2f%% of %d\n", name, n ? 100 * t / n : 0, n; print t, n > "/dev/stderr" }' "$f"
done 2> >(awk '{ t += $1; n += $2 } END { if (n) printf "  %-14s %6.2f%% of %d\n", "total", 100 * t / n, n }')
wait
