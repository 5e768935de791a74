"""The Python side of the walk benchmark (scripts/bench_python.sh): every
item of "downloading" through the module, each item's id, value1 and the
length of text1 (as str), the walk th_walk_items makes in C. Two floors
come with it, taken in the same runs: the ctypes calls alone (one
get_item_info an item into one record, nothing read), and the same walk
as a plain loop over that record, without nodes (what any walk through
ctypes costs at least).

    python3 bench/walk_items.py RUNS FILE
"""
import ctypes
import statistics
import sys
import time

import taskhistory
from taskhistory import _native, _text


def module_walk(items):
    total = count = 0
    for item in items:
        total += item.id + item.value1 + len(item.text1)
        count += 1
    return count, total


def calls_alone(get, parent, count):
    ref = ctypes.byref(_native.ItemInfo())
    for i in range(count):
        get(parent, i, ref)
    return count, 0


def plain_loop(get, parent):
    buf = bytearray(ctypes.sizeof(_native.ItemInfo))
    ref = ctypes.byref(_native.ItemInfo.from_buffer(buf))
    words = memoryview(buf).cast("I")
    length, start = _native.ItemInfo.text1_len.offset // 4, _native.ItemInfo.text1.offset
    value1 = _native.ItemInfo.value1.offset // 4
    total = count = 0
    while True:
        words[0] = 0
        get(parent, count, ref)
        node_id = words[0]
        if node_id == 0:
            return count, total
        n = words[length]
        raw = buf[start:start + (n if n <= 1024 else 1024)]
        text = None
        if raw.isascii():  # the module's way to the display form
            text = raw.decode("ascii")
            if not text.isprintable() or "\\x" in text:
                text = None
        if text is None:
            text = _text.display(bytes(raw), _text.EIGHT_BIT)
        total += node_id + words[value1] + len(text)
        count += 1


def main():
    runs, path = int(sys.argv[1]), sys.argv[2]
    walks = {"Python walk": [], "ctypes calls alone": [], "plain loop, no nodes": []}
    with taskhistory.open(path, must_load=True) as h:
        items = h.category("downloading").items
        get, parent = taskhistory.library().walk_item_info, items._parent.id
        count = len(items)
        for _ in range(runs):
            for name, walk in (("Python walk", lambda: module_walk(items)),
                               ("ctypes calls alone", lambda: calls_alone(get, parent, count)),
                               ("plain loop, no nodes", lambda: plain_loop(get, parent))):
                start = time.perf_counter()
                got = walk()
                walks[name].append((time.perf_counter() - start) * 1000)
                if name == "Python walk":
                    walked, total = got
                elif got[1] and got != (walked, total):
                    raise SystemExit("walk_items: the plain loop read %r, the module %r" %
                                     (got, (walked, total)))
    for name, times in walks.items():
        print("%s: %d items in %.1f ms (median of %d%s)" %
              (name, walked, statistics.median(times), runs,
               "" if name == "ctypes calls alone" else "; check %d" % total))


if __name__ == "__main__":
    main()
