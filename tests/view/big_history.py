#!/usr/bin/env python3
"""Writes an export document (taskhist export's form) of a large history
for the figures of taskhist view in doc/tool.md: CATEGORIES categories
under "download", each with ITEMS items holding a URL, a file name, a
folder and a size (value1), the same every run.

    python3 tests/view/big_history.py big.json [CATEGORIES ITEMS]
    taskhist import big.json big.dat
"""
import json
import random
import sys


def main():
    out = sys.argv[1]
    categories = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    items = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    rng = random.Random(1)
    kinds = ["zip", "exe", "iso", "mp4", "mp3", "pdf"]
    with open(out, "w", encoding="utf-8") as f:
        f.write('{"format":"taskhist-export","version":1,"root":{"kind":"category",'
                '"name":"Quorbit","key":"quorbit","path":"c:\\\\","flag":1,"children":['
                '{"kind":"category","name":"download","key":"download",'
                '"path":"C:\\\\QBDownload\\\\","flag":1,"children":[\n')
        for c in range(categories):
            key = "folder%02d" % c
            folder = "C:\\QBDownload\\%s\\" % key
            f.write(("," if c else "") + json.dumps(
                {"kind": "category", "name": "Folder %d" % c, "key": key, "path": folder,
                 "flag": 0})[:-1] + ',"children":[\n')
            for i in range(items):
                name = "file-%d-%d.%s" % (c, i, kinds[(c + i) % len(kinds)])
                f.write(("," if i else "") + json.dumps(
                    {"kind": "item", "text1": "https://downloads.example.org/%s/%s" % (key, name),
                     "text2": name, "text4": folder, "value1": rng.randrange(1 << 32)}) + "\n")
            f.write("]}\n")
        f.write("]}]}}\n")


if __name__ == "__main__":
    main()
