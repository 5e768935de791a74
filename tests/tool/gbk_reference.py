#!/usr/bin/env python3
"""The reference for taskhist's GBK text, from Python's own gbk codec.

Code page 936 is Python's gbk plus one code: the byte 80 is the euro sign
(U+20AC), in glibc and in Windows alike. Its user-defined areas decode to
nothing and no private-use character encodes, as in Python.

  gbk_reference.py table TABLE        compares the output of th_gbk_table
  gbk_reference.py document JSON      writes an import document: one category
                                      per single byte 80..ff and per pair
  gbk_reference.py export JSON        checks the names of its export
  gbk_reference.py show TEXT          checks the names that `show` prints

Each check prints the first differences and exits 1 when there are any.
"""
import json
import re
import sys


def decode(raw):
    """The UTF-8 text of GBK bytes, or None when they do not decode."""
    if raw == b"\x80":
        return "\u20ac"
    try:
        return raw.decode("gbk")
    except UnicodeDecodeError:
        return None


def encode(ch):
    """The GBK bytes of one character, or None when it has none."""
    if ch == "\u20ac":
        return b"\x80"
    try:
        return ch.encode("gbk")
    except UnicodeEncodeError:
        return None


def inputs():
    """Every single byte and every pair of a lead byte 81..fe with a trail
    byte 40..7e or 80..fe, in the order th_gbk_table prints them."""
    for a in range(256):
        yield bytes([a])
    for a in range(0x81, 0xFF):
        for b in range(0x40, 0xFF):
            if b != 0x7F:
                yield bytes([a, b])


def expected_table():
    for raw in inputs():
        text = decode(raw)
        yield "d %s %s" % (raw.hex(), "-" if text is None else text.encode().hex())
    for cp in range(0x10000):
        if 0xD800 <= cp < 0xE000:
            continue
        raw = encode(chr(cp))
        yield "e %04x %s" % (cp, "-" if raw is None else raw.hex())


def report(problems):
    for p in problems[:20]:
        print(p)
    if problems:
        print("%d differences from the reference" % len(problems))
        sys.exit(1)


def check_table(path):
    got = open(path, encoding="ascii").read().split("\n")
    want = list(expected_table())
    problems = []
    if got and got[-1] == "":
        got.pop()
    if len(got) != len(want):
        problems.append("%d lines, the reference has %d" % (len(got), len(want)))
    for g, w in zip(got, want):
        if g != w:
            problems.append("got %r, reference %r" % (g, w))
    report(problems)


def high_inputs():
    return [raw for raw in inputs() if raw[0] >= 0x80]


def write_document(path):
    children = [{"kind": "category", "name": {"hex": raw.hex()}, "key": "p" + raw.hex()}
                for raw in high_inputs()]
    doc = {"format": "taskhist-export", "version": 1,
           "root": {"kind": "category", "name": "root", "key": "root", "children": children}}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)


def check_export(path):
    doc = json.load(open(path, encoding="utf-8"))
    children = doc["root"]["children"]
    problems = []
    if len(children) != len(high_inputs()):
        problems.append("%d categories, %d imported" % (len(children), len(high_inputs())))
    for raw, node in zip(high_inputs(), children):
        text = decode(raw)
        want = {"hex": raw.hex()} if text is None else {"text": text}
        if node.get("name") != want:
            problems.append("%s: name %r, reference %r" % (raw.hex(), node.get("name"), want))
    report(problems)


def check_show(path):
    names = {}
    for line in open(path, encoding="utf-8"):
        m = re.match(r"^ *(.*?) \[p([0-9a-f]+)\]", line)
        if m:
            names[m.group(2)] = m.group(1)
    problems = []
    for raw in high_inputs():
        shown = names.get(raw.hex())
        text = decode(raw)
        if shown is None:
            problems.append("%s: not shown" % raw.hex())
        elif text is not None and shown != text:
            problems.append("%s: shown as %r, reference %r" % (raw.hex(), shown, text))
        elif text is None and not shown.startswith("\\x%02x" % raw[0]):
            problems.append("%s: shown as %r, an escape of %02x expected" % (raw.hex(), shown, raw[0]))
    report(problems)


if __name__ == "__main__":
    mode, path = sys.argv[1], sys.argv[2]
    {"table": check_table, "document": write_document, "export": check_export,
     "show": check_show}[mode](path)
