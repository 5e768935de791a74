"""The Python side of the walk benchmark (scripts/bench_python.sh): every
item of "downloading" through the module, each item's id, value1 and the
length of text1 (as str), the walk th_walk_items makes in C.

    python3 bench/walk_items.py RUNS FILE
"""
import statistics
import sys
import time

import taskhistory


def main():
    runs, path = int(sys.argv[1]), sys.argv[2]
    times = []
    with taskhistory.open(path, must_load=True) as h:
        items = h.category("downloading").items
        for _ in range(runs):
            start = time.perf_counter()
            total = count = 0
            for item in items:
                total += item.id + item.value1 + len(item.text1)
                count += 1
            times.append((time.perf_counter() - start) * 1000)
    print("Python walk: %d items in %.1f ms (median of %d; check %d)" %
          (count, statistics.median(times), runs, total))


if __name__ == "__main__":
    main()
