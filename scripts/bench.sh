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

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTH_BUILD_TESTS=OFF -DTH_BUILD_TOOLS=OFF >/dev/null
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
vs_floor("init (load, copy comparison)", "BM_Init/" + N, "BM_InitFloor/" + N, 2.0)
vs_floor("  load_history_file alone", "BM_LoadHistoryFile/" + N, "BM_InitFloor/" + N, None)
vs_floor("  init vs floor that keeps each record in a block", "BM_Init/" + N,
         "BM_InitFloorKeeping/" + N, None)
sq, sqn = best("BM_SqliteReadTree/%s/0" % N, "BM_SqliteReadTree/%s/1" % N)
it = t("BM_Init/" + N)
if sq and it:
    label = counters[sqn].get("label", "")
    add("init vs SQLite reading the tree", ms(it), ms(sq) + " SQLite " + label, sq / it,
        "SQLite/lib >= 5x", sq / it >= 5)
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
