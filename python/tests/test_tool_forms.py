"""Texts as taskhist reads them: python3 -m taskhistory show, find and
export give the tool's output byte for byte, over every GBK byte and pair
(the tool's own reference, tests/tool/gbk_reference.py) and over fields
that hold control characters, escapes, broken UTF-8 and GBK in 8-bit
fields; and init's choice of file as the tool reports it."""
import os
import shutil
import subprocess
import sys

import pytest

import taskhistory

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "tool"))

import gbk_reference  # noqa: E402


def run(args):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    return p.returncode, p.stdout


def module(*args):
    return run([sys.executable, "-m", "taskhistory"] + list(args))


def same_as_tool(taskhist, *args):
    want = run([taskhist] + list(args))
    got = module(*args)
    assert got[0] == want[0], args
    assert got[1] == want[1], "%s: the module's output differs from the tool's" % (args,)
    return got[1]


ODD = [
    b"plain text",
    b"back\\slash \\x41 and \\\\x",
    b"line\nbreak\ttab\x00nul\x7fdel",
    b"\xc2\x80\xc2\x9f C1 controls \xc2\xa0",
    b"\xe6\xad\xa3\xe5\x9c\xa8 utf-8 \xf0\x9f\x98\x80",
    b"\xd5\xfd\xd4\xda gbk in an 8-bit field",
    b"\xff\xfe broken \xe2\x82 \xc0\xaf overlong \xed\xa0\x80 surrogate",
    b"\x80\x0a euro and line feed",
    b"=1+2",
    b"-minus, \"quoted\"",
    b"@at\r\n",
]


def fill_odd(path):
    with taskhistory.open(path, save=True) as h:
        root = h.root
        for k, raw in enumerate(ODD):
            cat = root.add_category(name=raw, key=b"k/%d" % k + raw[:4], path=raw)
            # Categories before items: the module lists them so (see __main__).
            cat.add_category(name=b"\xa1\x40\x81\x30" + raw, key=raw)
            cat.add_item(text1=raw, text2=ODD[-1 - k], text3=raw * 3, code1=raw[:20],
                         text5=raw, text8=raw, code2=raw[-20:], value1=k,
                         block1=[k, 0, 0, 0, 0, 0, 1], block2=[k] * 15)


@pytest.mark.parametrize("args", [
    ["show"], ["show", "--json"], ["show", "--text", "gbk"], ["show", "--text", "utf8"],
    ["show", "--text", "hex"], ["show", "--json", "--text", "gbk"], ["export"],
    ["export", "--csv"], ["export", "--csv", "--bom"], ["export", "--csv", "--text", "gbk"],
    ["find", "-F"], ["find", "broken"], ["find", "\u6b63\u5728"], ["find", "\\x41"],
    ["find", "nothing-holds-this"],
])
def test_odd_fields_as_the_tool_shows_them(folder, taskhist, args):
    path = str(folder / "odd.dat")
    fill_odd(path)
    command, rest = args[0], args[1:]
    if command == "find":
        rest = [rest[0].replace("-F", "\\")] + rest[1:]
    assert same_as_tool(taskhist, command, path, *rest)


def test_attributes_are_the_display_form(folder):
    path = str(folder / "odd.dat")
    fill_odd(path)
    checked = 0
    with taskhistory.open(path) as h:
        for _, node, _ in h.walk():
            for f in node._fields:
                if not f.words:
                    assert getattr(node, f.name) == node.text(f.name), (node, f.name)
                    checked += 1
    assert checked == 4 * (8 + 2 * len(ODD)) + 11 * len(ODD)  # the default tree: 8 categories


def test_every_gbk_byte_and_pair(folder, taskhist):
    doc = str(folder / "pairs.json")
    gbk_reference.write_document(doc)
    path = str(folder / "p.dat")
    subprocess.run([taskhist, "import", doc, path], check=True, stdout=subprocess.DEVNULL)
    shown = same_as_tool(taskhist, "show", path)
    same_as_tool(taskhist, "export", path)
    same_as_tool(taskhist, "show", path, "--text", "utf8")
    with taskhistory.open(path) as h:
        names = {c.raw("key"): c.name for c in h.root.categories}
    assert len(names) == len(gbk_reference.high_inputs())
    # The attribute is the text the tool shows, and decodes as the reference.
    for raw, want in ((b"\x80", "\u20ac"), (b"\xb0\xa1", "\u554a"), (b"\xa1\x40", "\\xa1@"),
                      (b"\xfe\xfe", "\\xfe\\xfe"), (b"\xff", "\\xff")):
        got = names[b"p" + raw.hex().encode()]
        assert got == want
        assert (" %s [p%s]" % (got, raw.hex())).encode() in shown


def test_the_copy_when_the_file_is_damaged(folder, taskhist):
    path = str(folder / "h.dat")
    with taskhistory.open(path, save=True) as h:
        h.category("downloading").add_item(text1="kept in both files")
    data = bytearray(open(path, "rb").read())
    data[-3] ^= 0x01  # a record byte: the check value no longer matches
    open(path, "wb").write(data)
    with taskhistory.open(path) as h:
        assert h.loaded.code == 0 and h.loaded.from_copy
        assert h.loaded.loaded_path == path + ".bak"
    out = same_as_tool(taskhist, "show", path)
    assert out.startswith((path + ".bak: format 02.05\n").encode())


def test_the_copy_when_it_holds_the_newer_save(folder, taskhist):
    path = str(folder / "h.dat")
    with taskhistory.open(path, save=True) as h:
        h.category("downloading").add_item(text1="first save")
    shutil.copy(path, path + ".old")
    with taskhistory.open(path, save=True) as h:
        h.category("downloading").add_item(text1="second save")
    shutil.copy(path + ".old", path)  # the main file restored from an older backup
    with taskhistory.open(path) as h:
        assert h.loaded.from_copy
        assert [i.text1 for i in h.category("downloading").items] == ["first save",
                                                                      "second save"]
    same_as_tool(taskhist, "show", path)
    os.remove(path + ".bak")
    with taskhistory.open(path) as h:
        assert not h.loaded.from_copy
        assert len(h.category("downloading").items) == 1


def test_neither_file_loads(folder, taskhist):
    path = str(folder / "missing.dat")
    assert module("show", path) == run([taskhist, "show", path]) == (2, b"")
    open(path, "wb").write(b"not a history")
    assert module("show", path) == run([taskhist, "show", path]) == (1, b"")
