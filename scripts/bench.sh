#!/usr/bin/env bash
# The benchmark command. Builds an optimised (Release) tree of its own,
# runs the benchmarks with several repetitions and prints one table: each
# figure of the library beside its floor on this machine and beside SQLite,
# all measured in the same run, with the targets and PASS or MISS.
#
#   bash scripts/bench.sh                 5 repetitions, medians
#   TH_BENCH_REPS=9 bash scripts/bench.sh
#   bash scripts/bench.sh --benchmark_filter=Init   extra arguments go to
#                                                    the benchmark program
#
# Needs cmake, ninja, g++, python3, libbenchmark-dev and libsqlite3-dev.
# The build goes to build/bench (TH_BENCH_BUILD), the history files and
# databases to build/bench/bench-data (TH_BENCH_DIR): that folder's disk is
# the one measured. Run it on an otherwise quiet machine.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TH_BENCH_BUILD:-$ROOT/build/bench}"
REPS="${TH_BENCH_REPS:-5}"
export TH_BENCH_DIR="${TH_BENCH_DIR:-$BUILD/bench-data}"
RESULTS="$BUILD/bench-results.json"

# taskhist too when its two header-only libraries are there (its check's
# peak memory is measured at the end).
TOOLS=OFF
[ -f /usr/include/CLI/CLI.hpp ] && [ -f /usr/include/nlohmann/json.hpp ] && TOOLS=ON
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTH_BUILD_TESTS=OFF -DTH_BUILD_TOOLS=$TOOLS >/dev/null
cmake --build "$BUILD" --target taskhistory_bench >/dev/null
if [ ! -x "$BUILD/bench/taskhistory_bench" ]; then
  echo "taskhistory_bench was not built: install libbenchmark-dev and libsqlite3-dev" >&2
  exit 2
fi

mkdir -p "$TH_BENCH_DIR"
echo "== running the benchmarks ($REPS repetitions, files in $TH_BENCH_DIR)"
if ! "$BUILD/bench/taskhistory_bench" --benchmark_repetitions="$REPS" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$RESULTS" --benchmark_out_format=json "$@" >"$BUILD/bench-log.txt" 2>&1; then
  cat "$BUILD/bench-log.txt" >&2
  exit 1
fi

python3 - "$RESULTS" <<'PY'
import json, math, sys

data = json.load(open(sys.argv[1]))
to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
med, counters = {}, {}
for b in data["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = "/".join(p for p in b["run_name"].split("/")
                    if not p.startswith("iterations:") and p != "manual_time")
    med[name] = b["real_time"] * to_ms[b["time_unit"]]
    counters[name] = b

def t(name):
    return med.get(name)

def best(*names):
    vals = [(med[n], n) for n in names if n in med]
    return min(vals) if vals else (None, None)

rows = []  # (what, library, reference, ratio, target, verdict)

def ms(v):
    return "-" if v is None else ("%.3f ms" % v if v < 1 else "%.1f ms" % v)

def add(what, lib, ref, ratio, target, ok):
    verdict = "-" if ok is None else ("PASS" if ok else "MISS")
    rows.append((what, lib, ref, "-" if ratio is None else "%.2fx" % ratio, target, verdict))

def vs_floor(what, lib, floor, limit):
    a, b = t(lib), t(floor)
    r = a / b if a and b else None
    add(what, ms(a), ms(b) + " floor", r, "lib/floor <= %.1fx" % limit if limit else "(lib/floor)",
        None if r is None or limit is None else r <= limit)

N = "100000"
vs_floor("flush_to_disk, both files whole", "BM_Flush/" + N, "BM_FlushFloorInPlace/" + N, 1.2)
vs_floor("  same, floor writing new files (truncated), 1 commit", "BM_Flush/" + N,
         "BM_FlushFloor/" + N, None)
vs_floor("  same, floor with the save's 3 commits a file", "BM_Flush/" + N,
         "BM_FlushFloorCommitted/" + N, None)

def vs_full(what, lib, limit):
    a, b = t(lib), t("BM_Flush/" + N)
    r = a / b if a and b else None
    add(what, ms(a), ms(b) + " full flush", r, "lib/full <= %g" % limit,
        None if r is None else r <= limit)

vs_full("flush_to_disk, nothing changed", "BM_FlushUnchanged/" + N, 0.01)
vs_full("flush_to_disk, 100 items' counters changed", "BM_FlushHundredTicked/" + N, 0.05)
vs_floor("  same, floor: 100 records, 3 commits a file", "BM_FlushHundredTicked/" + N,
         "BM_FlushFloorPatched/" + N, None)
sq, sqn = best("BM_SqliteInsert/%s/0" % N, "BM_SqliteInsert/%s/1" % N)
fl = t("BM_Flush/" + N)
if sq and fl:
    label = counters[sqn].get("label", "")
    add("flush_to_disk vs SQLite insert, 1 transaction", ms(fl), ms(sq) + " SQLite " + label,
        sq / fl, "SQLite/lib > 1x", sq / fl > 1)
# The floor of init reads the file in blocks, runs the check value over
# the records and keeps each record in a heap block of its own (one
# allocation and copy per record); the floor that only reads is shown.
vs_floor("init vs floor keeping each record in a block", "BM_Init/" + N,
         "BM_InitFloorKeeping/" + N, 2.0)
vs_floor("  load_history_file alone", "BM_LoadHistoryFile/" + N, "BM_InitFloorKeeping/" + N,
         None)
vs_floor("  init vs floor that only reads and checks", "BM_Init/" + N, "BM_InitFloor/" + N, None)
sq, sqn = best("BM_SqliteReadTree/%s/0" % N, "BM_SqliteReadTree/%s/1" % N)
it = t("BM_Init/" + N)
if sq and it:
    label = counters[sqn].get("label", "")
    add("init vs SQLite reading the tree", ms(it), ms(sq) + " SQLite " + label, sq / it,
        "SQLite/lib >= 5x", sq / it >= 5)
big = t("BM_Init/1000000")
if big and it:
    add("init of 1,000,000 items vs 100,000", ms(big), ms(it), big / it, "<= 11x", big / it <= 11)
# Files built to hit the loader's slow paths against a plain file of the
# same size (th_test::Hostile: 0 plain, 1 repeated id, 2 colliding ids, 3
# deep chain).
for mb in ("3", "10", "50"):
    for shape, label in (("1", "repeated id + orphans"), ("2", "colliding ids"),
                         ("3", "deep chain")):
        a, b = t("BM_InitHostile/%s/%s" % (shape, mb)), t("BM_InitHostile/0/%s" % mb)
        r = a / b if a and b else None
        target = mb != "50"  # the 50 MB rows are shown, not judged
        add("init, %s MB file, %s vs plain" % (mb, label), ms(a), ms(b) + " plain", r,
            "<= 3.0x" if target else "(shown)", None if r is None or not target else r <= 3.0)
vs_floor("get_item_info, every item of 100k", "BM_Enumerate/" + N, "BM_EnumerateFloor/" + N, 2.0)

def growth(what, lib, floor, limit_text, limit):
    a, b = t(lib + "/" + N), t(lib + "/10000")
    fa, fb = (t(floor + "/" + N), t(floor + "/10000")) if floor else (None, None)
    g = a / b if a and b else None
    fg = fa / fb if fa and fb else None
    ref = "floor %.2fx" % fg if fg else "-"
    ok = None if g is None else limit(g, fg)
    add(what, "%.2fx" % g if g else "-", ref, None, limit_text, ok)

growth("  growth 10k -> 100k items", "BM_Enumerate", "BM_EnumerateFloor", "about 10x: <= 15x",
       lambda g, fg: g <= 15)
vs_floor("delete_item x 10,000, tree of 10k", "BM_DeleteItems/10000", "BM_DeleteFloor/10000", None)
vs_floor("delete_item x 10,000, tree of 100k", "BM_DeleteItems/" + N, "BM_DeleteFloor/" + N, None)
# The same 10,000 operations in a 10 times larger tree: a cost per operation
# that grew with the tree would take 10x; constant cost takes 1x plus what
# the caches lose. The verdict takes the geometric middle, sqrt(10).
LINEAR = "<= 3.16x (10x: grows with tree)"
growth("  growth with the tree 10k -> 100k", "BM_DeleteItems", "BM_DeleteFloor", LINEAR,
       lambda g, fg: g <= math.sqrt(10))
vs_floor("move_item x 10,000, tree of 10k", "BM_MoveItems/10000", "BM_MoveFloor/10000", None)
vs_floor("move_item x 10,000, tree of 100k", "BM_MoveItems/" + N, "BM_MoveFloor/" + N, None)
growth("  growth with the tree 10k -> 100k", "BM_MoveItems", "BM_MoveFloor", LINEAR,
       lambda g, fg: g <= math.sqrt(10))
ad = t("BM_AddItems/" + N)
if ad:
    add("add_item_to_category x 100,000", ms(ad), "%.0f adds/s" % (100000 / (ad / 1e3)), None,
        "(shown)", None)
growth("  growth 10k -> 100k adds", "BM_AddItems", None, "about 10x: <= 15x",
       lambda g, fg: g <= 15)
vs_floor("add_category x 40,000 down a chain vs side by side", "BM_AddCategories/1",
         "BM_AddCategories/0", 3.0)
mem = counters.get("BM_MemoryPerNode/" + N)
if mem:
    add("bytes a node beyond record + malloc's own (heap)", "%.1f B" % mem["heap_beyond_floor"],
        "malloc's own %.1f B" % mem["alloc_overhead"], None, "<= 64 B",
        mem["heap_beyond_floor"] <= 64)
    add("  the same from the resident set", "%.1f B" % mem["rss_beyond_floor"],
        "record avg %.0f B" % mem["packed_avg"], None, "(shown)", None)
sq, sqn = best("BM_SqliteChange/%s/0" % N, "BM_SqliteChange/%s/1" % N)
ch = t("BM_ChangeThenFlush/" + N)
if sq and ch:
    label = counters[sqn].get("label", "")
    add("one change made durable: update + flush_to_disk", ms(ch), ms(sq) + " SQLite " + label,
        ch / sq, "(lib/SQLite) SQLite wins", None)
for path, label in (("3/1", "fcs16_run, 442-byte records"), ("0/1", "byte table, same pieces")):
    b = counters.get("BM_Fcs/" + path)
    if b:
        add("check value: " + label, "%.2f GB/s" % (b["bytes_per_second"] / 1e9), "-", None,
            "(shown)", None)

w = [max(len(str(r[i])) for r in rows + [("what", "library", "reference", "ratio", "target",
                                           "")]) for i in range(6)]
head = ("what", "library", "reference", "ratio", "target", "")
line = "  ".join(str(h).ljust(w[i]) for i, h in enumerate(head))
print(line)
print("-" * len(line))
for r in rows:
    print("  ".join(str(c).ljust(w[i]) for i, c in enumerate(r)))
ctx = data.get("context", {})
print("\n%s, %d CPUs, %s; medians of %s repetitions" % (
    ctx.get("host_name", "?"), ctx.get("num_cpus", 0), ctx.get("date", "?"),
    max((c.get("repetitions", 0) for c in data["benchmarks"]), default=0)))
PY

# init of the same files through the shared library, timed by
# th_load_timer: natively, and the 32-bit DLL under Wine when the MinGW
# toolchain and Wine are there (TH_BENCH_WINE=0 skips it). Hostile files
# are judged against the plain file of the same size.
LOAD_FILES=()
for f in history-100000.dat history-1000000.dat hostile-0-3mb.dat hostile-1-3mb.dat \
         hostile-2-3mb.dat hostile-3-3mb.dat hostile-0-10mb.dat hostile-1-10mb.dat \
         hostile-2-10mb.dat hostile-3-10mb.dat hostile-0-50mb.dat hostile-1-50mb.dat \
         hostile-2-50mb.dat hostile-3-50mb.dat; do
  [ -f "$TH_BENCH_DIR/$f" ] && LOAD_FILES+=("$TH_BENCH_DIR/$f")
done
if [ "${#LOAD_FILES[@]}" -gt 0 ]; then
  cmake --build "$BUILD" --target th_load_timer >/dev/null
  "$BUILD/bench/th_load_timer" "$REPS" "${LOAD_FILES[@]}" >"$BUILD/load-linux.txt" || true
  : >"$BUILD/load-wine.txt"
  if [ "${TH_BENCH_WINE:-1}" != 0 ] && command -v wine >/dev/null &&
     command -v i686-w64-mingw32-g++-posix >/dev/null; then
    WBUILD="${TH_BENCH_WIN32_BUILD:-$ROOT/build/bench-win32}"
    cmake -S "$ROOT" -B "$WBUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/i686-w64-mingw32.cmake" \
      -DTH_BUILD_TESTS=OFF -DTH_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$WBUILD" --target th_load_timer >/dev/null
    WIN_FILES=()
    for f in "${LOAD_FILES[@]}"; do WIN_FILES+=("Z:$f"); done
    WINEDEBUG=-all WINEPATH="Z:$WBUILD" wine "$WBUILD/bench/th_load_timer.exe" "$REPS" \
      "${WIN_FILES[@]}" 2>/dev/null | tr -d '\r' | sed 's/^Z://' >"$BUILD/load-wine.txt" || true
  fi
  echo
  python3 - "$BUILD/load-linux.txt" "$BUILD/load-wine.txt" <<'PY'
import os, sys

def read(path):
    out = {}
    for line in open(path):
        parts = line.split()
        if len(parts) == 4:
            out[os.path.basename(parts[0])] = (int(parts[1]), float(parts[2]), int(parts[3]))
    return out

lin, win = read(sys.argv[1]), read(sys.argv[2])
names = {"history-100000.dat": "100,000 items", "history-1000000.dat": "1,000,000 items",
         "0": "plain", "1": "repeated id + orphans", "2": "colliding ids", "3": "deep chain"}

def label(f):
    if f.startswith("hostile-"):
        _, shape, size = f[:-4].split("-")
        return "%s %s" % (size.upper(), names[shape])
    return names.get(f, f)

def ref(f):
    if f.startswith("hostile-") and not f.startswith("hostile-0-"):
        return "hostile-0-" + f.split("-", 2)[2]
    if f == "history-1000000.dat":
        return "history-100000.dat"
    return None

rows = [("init through the shared library", "size", "Linux", "vs ref", "DLL/Wine", "vs ref",
         "target", "")]
for f in lin:
    r = ref(f)
    limit = 11.0 if f == "history-1000000.dat" else 3.0
    judged = "-50mb" not in f
    cells, ok = [], []
    for side in (lin, win):
        v = side.get(f)
        if v is None:
            cells += ["-", "-"]
            continue
        t = "%.1f ms%s" % (v[1], "" if v[2] == 0 else " (init %d)" % v[2])
        q = side.get(r) if r else None
        ratio = v[1] / q[1] if q and q[1] > 0 else None
        cells += [t, "-" if ratio is None else "%.2fx" % ratio]
        if ratio is not None:
            ok.append(ratio <= limit and v[2] == 0)
    target = "<= %.0fx" % limit if r and judged else ""
    verdict = "" if not ok or not judged else ("PASS" if all(ok) else "MISS")
    rows.append((label(f), "%.1f MB" % (lin[f][0] / 1048576.0), cells[0], cells[1], cells[2],
                 cells[3], target, verdict))
w = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
for k, r in enumerate(rows):
    print("  ".join(c.ljust(w[i]) for i, c in enumerate(r)))
    if k == 0:
        print("-" * (sum(w) + 2 * (len(w) - 1)))
if not win:
    print("(no DLL under Wine: the MinGW toolchain or Wine is missing, or TH_BENCH_WINE=0)")
PY
fi

# Peak memory of taskhist check (GNU time's maximum resident set) against
# the size of the file it reads, on the files above; the hostile ones have
# no copy, which check reports and does not read.
if [ -x "$BUILD/tools/taskhist" ] && [ -x /usr/bin/time ] && [ "${#LOAD_FILES[@]}" -gt 0 ]; then
  echo
  printf '%-36s %10s %12s %8s  %s\n' "taskhist check" "file" "peak memory" "ratio" "target <= 3x"
  for f in "${LOAD_FILES[@]}"; do
    /usr/bin/time -f '%M' -o "$BUILD/check-peak.txt" "$BUILD/tools/taskhist" check "$f" \
      >/dev/null 2>&1 || true  # a hostile file is not sound: exit code 1
    kb=$(tail -n 1 "$BUILD/check-peak.txt")
    size=$(stat -c %s "$f")
    python3 - "$(basename "$f")" "$size" "$kb" <<'PY'
import sys
name, size, kb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ratio = kb * 1024.0 / size
print("%-36s %7.1f MB %9.1f MB %7.2fx  %s" % (name, size / 1048576.0, kb / 1024.0, ratio,
                                         "PASS" if ratio <= 3 else "MISS"))
PY
  done
fi
