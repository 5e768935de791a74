#!/usr/bin/env python3
"""The tables that scripts/bench.sh prints, each row judged against the
targets of TARGETS below.

  bench_report.py bench RESULTS.json       the benchmarks' medians (Google
                                           Benchmark's JSON output)
  bench_report.py load LINUX.txt WINE.txt  th_load_timer's lines: init through
                                           the shared library, natively and
                                           the DLL under Wine (may be empty)
  bench_report.py peak PEAKS.txt           lines "file bytes peak-KiB": the
                                           peak memory of taskhist check
  bench_report.py fresh LINUX.txt WINE.txt lines "file K-ms init-ms", one a
                                           round: init in a fresh process
                                           against K (th_init_floor), natively
                                           and the DLL under Wine (may be empty)
"""
import json
import math
import os
import sys

# Every limit a row is judged against. Ratios are the library's time over
# the reference's unless the row says otherwise.
TARGETS = {
    "flush_vs_floor": 1.2,      # a full flush against writing the same bytes in place
    "flush_live_vs_floor": 1.3, # the same for a live session's tree, and at 1,000,000 items
    "flush_unchanged": 0.01,    # a flush with nothing changed, against a full one
    "flush_hundred": 0.05,      # a flush after 100 counters changed, against a full one
    "flush_vs_sqlite": 1.0,     # SQLite's insert of the tree over a full flush: above this
    "patch_vs_floor": 2.0,      # a 100-change patch against writing 100 records, 3 commits a file
    "patch_growth": 1.5,        # the same patch at 1,000,000 items against 100,000
    "wait_full": 0.05,          # another thread's longest call during a full flush, over the flush
    "wait_patch": 0.2,          # the same during a 100-change patch
    "init_vs_floor": 2.0,       # init against reading and keeping each record
    "fresh_init_vs_k": 1.15,    # init in a fresh process against K, at 100,000 and 1,000,000
    "init_vs_sqlite": 5.0,      # SQLite reading the tree over init: at least this
    "init_growth": 11.0,        # init of 1,000,000 items against 100,000
    "hostile": 3.0,             # init of a hostile file against a plain one of its size
    "enumerate_vs_floor": 2.0,  # get_item_info over every item against its floor
    "ten_times_more": 15.0,     # ten times the work: about 10x
    "same_ops_larger_tree": math.sqrt(10),  # the same operations in a 10x larger tree
    "chain_vs_side_by_side": 3.0,  # categories added down a chain against side by side
    "node_bytes": 64,           # heap bytes a node takes beyond its record and malloc's own
    "check_peak": 3.0,          # taskhist check's peak memory against the file's size
}


def bench_table(path):
    data = json.load(open(path))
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
        if lib == "-" or ref.startswith("- "):
            return  # not run (a --benchmark_filter left it out)
        verdict = "-" if ok is None else ("PASS" if ok else "MISS")
        rows.append((what, lib, ref, "-" if ratio is None else "%.2fx" % ratio, target, verdict))

    def vs_floor(what, lib, floor, limit):
        a, b = t(lib), t(floor)
        r = a / b if a and b else None
        add(what, ms(a), ms(b) + " floor", r, "lib/floor <= %.1fx" % limit if limit else "(lib/floor)",
            None if r is None or limit is None else r <= limit)

    N = "100000"
    vs_floor("flush_to_disk, both files whole (reloaded tree)", "BM_Flush/" + N,
             "BM_FlushFloorInPlace/" + N, TARGETS["flush_vs_floor"])
    vs_floor("  same, floor writing new files (truncated), 1 commit", "BM_Flush/" + N,
             "BM_FlushFloor/" + N, None)
    vs_floor("  same, floor with the save's 3 commits a file", "BM_Flush/" + N,
             "BM_FlushFloorCommitted/" + N, None)
    # The same save of a tree as a host's session holds it (adds interleaved
    # with same-size updates and deletes: records scattered in memory),
    # beside the reloaded tree above (records in save order), each against
    # the in-place floor of its own file; and both at 1,000,000 items.
    live = TARGETS["flush_live_vs_floor"]
    vs_floor("flush_to_disk, live session (adds, updates, deletes)", "BM_FlushLive/" + N,
             "BM_FlushLiveFloorInPlace/" + N, live)
    vs_floor("flush_to_disk, 1,000,000 items reloaded", "BM_Flush/1000000",
             "BM_FlushFloorInPlace/1000000", live)
    vs_floor("flush_to_disk, 1,000,000 items live session", "BM_FlushLive/1000000",
             "BM_FlushLiveFloorInPlace/1000000", live)

    def vs_full(what, lib, limit):
        a, b = t(lib), t("BM_Flush/" + N)
        r = a / b if a and b else None
        add(what, ms(a), ms(b) + " full flush", r, "lib/full <= %g" % limit,
            None if r is None else r <= limit)

    vs_full("flush_to_disk, nothing changed", "BM_FlushUnchanged/" + N, TARGETS["flush_unchanged"])
    vs_full("flush_to_disk, 100 items' counters changed", "BM_FlushHundredTicked/" + N,
            TARGETS["flush_hundred"])
    vs_floor("  same, floor: 100 records, 3 commits a file", "BM_FlushHundredTicked/" + N,
             "BM_FlushFloorPatched/" + N, TARGETS["patch_vs_floor"])
    M = "1000000"
    vs_floor("flush_to_disk, 100 counters changed, 1,000,000 items", "BM_FlushHundredTicked/" + M,
             "BM_FlushFloorPatched/" + M, TARGETS["patch_vs_floor"])
    a, b = t("BM_FlushHundredTicked/" + M), t("BM_FlushHundredTicked/" + N)
    if a and b:
        g = TARGETS["patch_growth"]
        add("  same against the patch at 100,000 items", ms(a), ms(b) + " at 100,000", a / b,
            "<= %gx" % g, a / b <= g)
    # What another thread waits for during a flush (BM_FlushWaits): its
    # longest single call against the time of the flush it waited for; the
    # medians of the repetitions' medians.
    for n, size in ((N, "100,000"), (M, "1,000,000")):
        for tree, label in (("0", "reloaded"), ("1", "live session")):
            c = counters.get("BM_FlushWaits/%s/%s" % (n, tree))
            if not c:
                continue
            for what, wait, flush, limit in (
                    ("get_item_info's longest wait, full flush", "full_wait_ms", "full_ms",
                     TARGETS["wait_full"]),
                    ("get_item_info's longest wait, 100-change patch", "patch_wait_ms", "patch_ms",
                     TARGETS["wait_patch"]),
                    ("update_item_info's longest wait, full flush", "update_wait_ms",
                     "update_flush_ms", TARGETS["wait_full"])):
                r = c[wait] / c[flush] if c[flush] else None
                add("%s, %s, %s" % (what, size, label), ms(c[wait]), ms(c[flush]) + " the flush",
                    r, "wait/flush <= %g" % limit, None if r is None else r <= limit)
    sq, sqn = best("BM_SqliteInsert/%s/0" % N, "BM_SqliteInsert/%s/1" % N)
    fl = t("BM_Flush/" + N)
    if sq and fl:
        label = counters[sqn].get("label", "")
        add("flush_to_disk vs SQLite insert, 1 transaction", ms(fl), ms(sq) + " SQLite " + label,
            sq / fl, "SQLite/lib > %gx" % TARGETS["flush_vs_sqlite"], sq / fl > TARGETS["flush_vs_sqlite"])
    # The floor of init reads the file in blocks, runs the check value over
    # the records and keeps each record in a heap block of its own (one
    # allocation and copy per record); the floor that only reads is shown.
    vs_floor("init vs floor keeping each record in a block", "BM_Init/" + N,
             "BM_InitFloorKeeping/" + N, TARGETS["init_vs_floor"])
    vs_floor("  load_history_file alone", "BM_LoadHistoryFile/" + N, "BM_InitFloorKeeping/" + N,
             None)
    vs_floor("  init vs floor that only reads and checks", "BM_Init/" + N, "BM_InitFloor/" + N, None)
    sq, sqn = best("BM_SqliteReadTree/%s/0" % N, "BM_SqliteReadTree/%s/1" % N)
    it = t("BM_Init/" + N)
    if sq and it:
        label = counters[sqn].get("label", "")
        add("init vs SQLite reading the tree", ms(it), ms(sq) + " SQLite " + label, sq / it,
            "SQLite/lib >= %gx" % TARGETS["init_vs_sqlite"], sq / it >= TARGETS["init_vs_sqlite"])
    big = t("BM_Init/1000000")
    if big and it:
        g = TARGETS["init_growth"]
        add("init of 1,000,000 items vs 100,000", ms(big), ms(it), big / it, "<= %gx" % g, big / it <= g)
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
                "<= %.1fx" % TARGETS["hostile"] if target else "(shown)",
                None if r is None or not target else r <= TARGETS["hostile"])
    vs_floor("get_item_info, every item of 100k", "BM_Enumerate/" + N, "BM_EnumerateFloor/" + N,
             TARGETS["enumerate_vs_floor"])

    def growth(what, lib, floor, limit_text, limit):
        a, b = t(lib + "/" + N), t(lib + "/10000")
        fa, fb = (t(floor + "/" + N), t(floor + "/10000")) if floor else (None, None)
        g = a / b if a and b else None
        fg = fa / fb if fa and fb else None
        ref = "floor %.2fx" % fg if fg else "-"
        ok = None if g is None else limit(g, fg)
        add(what, "%.2fx" % g if g else "-", ref, None, limit_text, ok)

    growth("  growth 10k -> 100k items", "BM_Enumerate", "BM_EnumerateFloor",
           "about 10x: <= %gx" % TARGETS["ten_times_more"], lambda g, fg: g <= TARGETS["ten_times_more"])
    vs_floor("delete_item x 10,000, tree of 10k", "BM_DeleteItems/10000", "BM_DeleteFloor/10000", None)
    vs_floor("delete_item x 10,000, tree of 100k", "BM_DeleteItems/" + N, "BM_DeleteFloor/" + N, None)
    # The same 10,000 operations in a 10 times larger tree: a cost per operation
    # that grew with the tree would take 10x; constant cost takes 1x plus what
    # the caches lose. The verdict takes the geometric middle, sqrt(10) (TARGETS).
    LINEAR = "<= %.2fx (10x: grows with tree)" % TARGETS["same_ops_larger_tree"]
    growth("  growth with the tree 10k -> 100k", "BM_DeleteItems", "BM_DeleteFloor", LINEAR,
           lambda g, fg: g <= TARGETS["same_ops_larger_tree"])
    vs_floor("move_item x 10,000, tree of 10k", "BM_MoveItems/10000", "BM_MoveFloor/10000", None)
    vs_floor("move_item x 10,000, tree of 100k", "BM_MoveItems/" + N, "BM_MoveFloor/" + N, None)
    growth("  growth with the tree 10k -> 100k", "BM_MoveItems", "BM_MoveFloor", LINEAR,
           lambda g, fg: g <= TARGETS["same_ops_larger_tree"])
    ad = t("BM_AddItems/" + N)
    if ad:
        add("add_item_to_category x 100,000", ms(ad), "%.0f adds/s" % (100000 / (ad / 1e3)), None,
            "(shown)", None)
    growth("  growth 10k -> 100k adds", "BM_AddItems", None,
           "about 10x: <= %gx" % TARGETS["ten_times_more"], lambda g, fg: g <= TARGETS["ten_times_more"])
    vs_floor("add_category x 40,000 down a chain vs side by side", "BM_AddCategories/1",
             "BM_AddCategories/0", TARGETS["chain_vs_side_by_side"])
    mem = counters.get("BM_MemoryPerNode/" + N)
    if mem:
        add("bytes a node beyond record + malloc's own (heap)", "%.1f B" % mem["heap_beyond_floor"],
            "malloc's own %.1f B" % mem["alloc_overhead"], None,
            "<= %d B" % TARGETS["node_bytes"], mem["heap_beyond_floor"] <= TARGETS["node_bytes"])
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


def load_table(linux_path, wine_path):
    def read(path):
        out = {}
        for line in open(path):
            parts = line.split()
            if len(parts) == 4:
                out[os.path.basename(parts[0])] = (int(parts[1]), float(parts[2]), int(parts[3]))
        return out

    lin, win = read(linux_path), read(wine_path)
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
        limit = TARGETS["init_growth"] if f == "history-1000000.dat" else TARGETS["hostile"]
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


def peak_table(path):
    print("%-36s %10s %12s %8s  %s" % ("taskhist check", "file", "peak memory", "ratio",
                                        "target <= %gx" % TARGETS["check_peak"]))
    for line in open(path):
        name, size, kb = line.split()
        size, kb = int(size), int(kb)
        ratio = kb * 1024.0 / size
        print("%-36s %7.1f MB %9.1f MB %7.2fx  %s" % (
            name, size / 1048576.0, kb / 1024.0, ratio,
            "PASS" if ratio <= TARGETS["check_peak"] else "MISS"))


def fresh_table(linux_path, wine_path):
    """Medians of the per-round ratios init / K, each run in a process of
    its own; judged at 100,000 and 1,000,000 items."""
    def read(path):
        out = {}
        for line in open(path):
            parts = line.split()
            if len(parts) == 3:
                out.setdefault(os.path.basename(parts[0]), []).append(
                    (float(parts[1]), float(parts[2])))
        return out

    def median(v):
        v = sorted(v)
        n = len(v)
        return 0.0 if n == 0 else (v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2)

    lin, win = read(linux_path), read(wine_path)
    limit = TARGETS["fresh_init_vs_k"]
    print("%-34s %-28s %-28s %s" % ("init in a fresh process vs K", "Linux: init / K, ratio",
                                    "DLL/Wine: init / K, ratio", "target"))
    print("-" * 104)
    for f in sorted(set(lin) | set(win), key=lambda f: (len(f), f)):
        cells, ok = [], []
        for side in (lin, win):
            rounds = side.get(f)
            if not rounds:
                cells.append("-")
                continue
            ratio = median([i / k for k, i in rounds if k > 0])
            cells.append("%.1f / %.1f ms, %.2fx" % (median([i for _, i in rounds]),
                                                    median([k for k, _ in rounds]), ratio))
            ok.append(ratio <= limit)
        judged = f in ("history-100000.dat", "history-1000000.dat")
        verdict = ("PASS" if all(ok) else "MISS") if judged and ok else "-"
        print("%-34s %-28s %-28s %s" % (f, cells[0], cells[1],
                                        ("<= %.2fx %s" % (limit, verdict)) if judged else "(shown)"))
    if not win:
        print("(no DLL under Wine: the MinGW toolchain or Wine is missing, or TH_BENCH_WINE=0)")


if __name__ == "__main__":
    commands = {"bench": (bench_table, 1), "load": (load_table, 2), "peak": (peak_table, 1),
                "fresh": (fresh_table, 2)}
    if len(sys.argv) < 2 or sys.argv[1] not in commands or \
            len(sys.argv) - 2 != commands[sys.argv[1]][1]:
        sys.exit(__doc__)
    commands[sys.argv[1]][0](*sys.argv[2:])
