"""python3 -m taskhistory show|find|export: quick looks at a history, in
the output forms of taskhist (doc/tool.md), through the library's init.

    python3 -m taskhistory show FILE [--json] [--text T]
    python3 -m taskhistory find FILE TEXT [--text T]
    python3 -m taskhistory export FILE [--csv [--bom]] [-o OUT] [--text T]

The exports give a category's category children and its item children
apart, so children come categories first, then items (taskhist keeps the
order of the file where the two kinds are mixed). Exit status as
taskhist's: 0, 1 (the copy was loaded, neither file loaded, find found
nothing), 2 (a usage error).
"""
import argparse
import json
import os
import re
import sys

import taskhistory
from taskhistory import _text

MAX_INDENT = 64
PROG = "python3 -m taskhistory"


def indent(depth):
    return "  " * min(depth, MAX_INDENT)


def depth_mark(depth):
    return "" if depth <= MAX_INDENT else "(depth %d) " % depth


def plural(n, one, many):
    return "%d %s" % (n, one if n == 1 else many)


def shown(node, name, choice):
    return node.text(name, choice)


def key_path(keys, choice):
    return "".join("/" + _text.display(k, _text.EIGHT_BIT, choice).replace("/", "\\x2f")
                   for k in keys) or "/"


def string_fields(node):
    return [f for f in node._fields if not f.words]


def outline(h, write, choice):
    cats = items = 0
    for depth, node, _ in h.walk():
        pre = indent(depth) + depth_mark(depth)
        if node.kind == "category":
            cats += 1
            write("%s%s [%s] path=%s flag=%d (%s, %s) uid=%s\n" % (
                pre, shown(node, "name", choice), shown(node, "key", choice),
                shown(node, "path", choice), node.flag,
                plural(node.sub_category_count, "category", "categories"),
                plural(node.item_count, "item", "items"), shown(node, "uid", choice)))
            continue
        items += 1
        write("%sitem %s\n" % (pre, shown(node, "uid", choice)))
        for f in string_fields(node):
            if f.name != "uid" and node.raw(f.name):
                write("%s%s: %s\n" % (indent(depth + 1), f.name, shown(node, f.name, choice)))
        for name in ("value1", "block1"):
            words = node.raw(name)
            words = (words,) if isinstance(words, int) else words
            if any(words):
                write("%s%s: %s\n" % (indent(depth + 1), name, " ".join(map(str, words))))
    write("%s, %s\n" % (plural(cats, "category", "categories"), plural(items, "item", "items")))


def dump(obj):
    """JSON as taskhist writes it: DEL and the C1 controls escaped too, so
    that no control character reaches a terminal."""
    text = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
    return re.sub("[\x7f-\x9f]", lambda m: "\\u%04x" % ord(m.group()), text)


def json_tree(h, write, head, node_object):
    """The tree as one JSON document, one node per line, as taskhist
    writes it."""
    text = dump(head)
    write(text[:-1] + ("," if head else "") + '"root":\n')
    open_nodes = []  # per open category: its depth and whether a child was written
    for depth, node, _ in h.walk():
        while open_nodes and open_nodes[-1][0] >= depth:
            d, had = open_nodes.pop()
            write(("\n" + indent(d) if had else "") + "]}")
        if depth > 0:
            write(",\n" if open_nodes[-1][1] else "\n")
            open_nodes[-1][1] = True
        text = dump(node_object(node))
        write(indent(depth))
        if node.kind != "category":
            write(text)
            continue
        write(text[:-1] + ("," if len(text) > 2 else "") + '"children":[')
        open_nodes.append([depth, False])
    while open_nodes:
        d, had = open_nodes.pop()
        write(("\n" + indent(d) if had else "") + "]}")
    write("\n}\n")


def shown_object(choice):
    def build(node):
        o = {"kind": node.kind}
        for f in node._fields:
            if not f.words:
                o[f.name] = shown(node, f.name, choice)
            elif node.kind == "category":
                o[f.name] = node.raw(f.name)
        if node.kind == "category":
            o["sub_category_count"] = node.sub_category_count
            o["item_count"] = node.item_count
        else:
            o["value1"] = node.value1
            o["block1"] = list(node.block1)
        return o
    return build


def export_object(node):
    o = {"kind": node.kind}
    for f in node._fields:
        value = node.raw(f.name)
        if f.words:
            o[f.name] = value if f.words == 1 else list(value)
            continue
        text = _text.lossless(value, f.sort)
        o[f.name] = {"text": text} if text is not None else {"hex": value.hex()}
    return o


def csv_cell(s):
    formula = s[:1] in ("=", "+", "-", "@", "\t", "\r") and s != ""
    if not formula and not any(c in s for c in ',"\r\n'):
        return s
    return ("\"'" if formula else '"') + s.replace('"', '""') + '"'


def csv_rows(h, write, bom, choice):
    names = [f.name for f in taskhistory.ITEM_FIELDS if not f.words]
    write(("\ufeff" if bom else "") + "path," + ",".join(names) + "\r\n")
    for _, node, keys in h.walk():
        if node.kind == "item":
            write(",".join([csv_cell(key_path(keys, choice))] +
                           [csv_cell(shown(node, n, choice)) for n in names]) + "\r\n")


def find(h, write, needle, choice):
    needles = [needle.encode("utf-8")]
    gbk = _text.text_to_gbk(needle)
    if gbk is not None and gbk != needles[0]:
        needles.append(gbk)
    found = 0
    for _, node, keys in h.walk():
        if node.kind != "item":
            continue
        lines = ""
        for f in string_fields(node):
            raw = node.raw(f.name)
            if f.name != "uid" and any(n in raw for n in needles):
                lines += "  %s: %s\n" % (f.name, shown(node, f.name, choice))
        if lines:
            found += 1
            write("%s: item %s\n%s" % (key_path(keys, choice), shown(node, "uid", choice), lines))
    write(plural(found, "item matches", "items match") + "\n")
    return found


def parse(argv):
    p = argparse.ArgumentParser(prog=PROG, description="Quick looks at a history file.")
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("show", help="the tree as an indented outline, or as JSON")
    s.add_argument("file")
    s.add_argument("--json", action="store_true")
    f = sub.add_parser("find", help="the items whose texts contain TEXT")
    f.add_argument("file")
    f.add_argument("needle", metavar="TEXT")
    e = sub.add_parser("export", help="the whole tree as lossless JSON, or the items as CSV")
    e.add_argument("file")
    e.add_argument("--csv", action="store_true")
    e.add_argument("--bom", action="store_true")
    e.add_argument("-o", "--output")
    for q in (s, f, e):
        q.add_argument("--text", dest="choice", choices=_text.CHOICES, default="auto")
    args = p.parse_args(argv)
    if args.command == "export" and args.bom and not args.csv:
        p.error("--bom: only with --csv (it begins a CSV file)")
    if args.command == "find" and not args.needle:
        p.error("TEXT must not be empty")
    return args


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    out = sys.stdout
    if getattr(args, "output", None):
        out = open(args.output, "w", encoding="utf-8", newline="")
    else:
        out.reconfigure(encoding="utf-8", newline="")
    write = out.write
    code = 0
    with taskhistory.open(args.file) as h:
        where = "%s %s: %s" % (PROG, args.command, args.file)
        if h.loaded.default_tree:
            if not os.path.exists(args.file) and not os.path.exists(args.file + ".bak"):
                print(where + ": no such file", file=sys.stderr)
                return 2
            print(where + ": neither the file nor its copy loads", file=sys.stderr)
            return 1
        if h.loaded.from_copy:
            print(where + ": does not load, or holds an older save; using its copy %s.bak" %
                  args.file, file=sys.stderr)
            code = 1
        version = taskhistory._files.FileLook(h.loaded.loaded_path).version or (2, 5)
        fmt = "%02d.%02d" % version
        if args.command == "show" and args.json:
            head = {"file": args.file, "loaded": h.loaded.loaded_path, "format": fmt}
            json_tree(h, write, head, shown_object(args.choice))
        elif args.command == "show":
            old = "" if version == (2, 5) else " (older format, converted in memory on loading)"
            write("%s: format %s%s\n" % (h.loaded.loaded_path, fmt, old))
            outline(h, write, args.choice)
        elif args.command == "find":
            if find(h, write, args.needle, args.choice) == 0 and code == 0:
                code = 1
        elif args.csv:
            csv_rows(h, write, args.bom, args.choice)
        else:
            json_tree(h, write, {"format": "taskhist-export", "version": 1}, export_object)
    out.flush()
    return code


if __name__ == "__main__":
    sys.exit(main())
