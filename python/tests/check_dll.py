#!/usr/bin/env python3
"""The module's ctypes layer held against a Windows DLL, where no Windows
Python can run the module itself (under Wine).

  check_dll.py --dll taskhistory.dll --implib libtaskhistory.dll.a
               --objdump i686-w64-mingw32-objdump --nm i686-w64-mingw32-nm
               [--width 32|64]

Checks, for the prototype table of taskhistory/_native.py:
- its names are exactly the DLL's exports (objdump -p);
- the bytes each export removes from the stack, read from its code (every
  `ret $N` of the function that the export address starts), are the bytes
  of the table's arguments: a stdcall function pops what its caller pushed,
  so a prototype with an argument too many or too few would leave ctypes'
  WinDLL call with a stack that is off by 4 bytes;
- the import library's stdcall names (_name@N, from the compiled
  definitions) say the same;
- on Windows the module loads the library through WinDLL (stdcall).
The 64-bit DLL has one calling convention, whose callers clean the stack:
there every export must end in a plain `ret`, and the import library
must define every name of the table undecorated.
Then it shows that the check catches a wrong table: every table with one
argument added to or removed from one export (32 bits), or without one
of the exports, must fail it.
Exit status 0 when all holds.
"""
import argparse
import os
import re
import subprocess
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from taskhistory import _native  # noqa: E402


def run(args):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE,
                          universal_newlines=True).stdout


def exports(objdump, dll):
    """name -> address of every export of the DLL."""
    text = run([objdump, "-p", dll])
    base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", text, re.M).group(1), 16)
    rvas = [int(m.group(1), 16) for m in
            re.finditer(r"^\s*\[\s*\d+\] \+base\[\s*\d+\] ([0-9a-fA-F]+) Export RVA", text, re.M)]
    table = text.split("[Ordinal/Name Pointer] Table", 1)[1]
    names = re.findall(r"^\s*\[\s*(\d+)\] (\S+)\s*$", table, re.M)
    return {name: base + rvas[int(ordinal)] for ordinal, name in names}


def popped_bytes(objdump, dll, addresses):
    """address -> the set of byte counts that the `ret` instructions of the
    function starting there remove (0 for a plain ret)."""
    text = run([objdump, "-d", "--no-show-raw-insn", dll])
    found = {a: set() for a in addresses}
    current = None
    for line in text.splitlines():
        label = re.match(r"^([0-9a-f]+) <.*>:$", line)
        if label:
            address = int(label.group(1), 16)
            current = address if address in found else None
            continue
        if current is None:
            continue
        ret = re.match(r"^\s*[0-9a-f]+:\s+ret\s*(?:\$0x([0-9a-f]+))?\s*$", line)
        if ret:
            found[current].add(int(ret.group(1) or "0", 16))
    return found


def implib_bytes(nm, implib, width):
    """name -> N of every _name@N the import library defines (32 bits), or
    name -> 0 of every plain name it defines (64 bits)."""
    pattern = r" T _(\w+)@(\d+)$" if width == 32 else r" T (\w+)()$"
    return {m.group(1): int(m.group(2) or "0")
            for m in re.finditer(pattern, run([nm, implib]), re.M)}


def check(table, dll_exports, popped, named, width=32):
    """The problems of a prototype table against the DLL's facts."""
    problems = []
    names = [name for name, _, _ in table]
    if sorted(names) != sorted(dll_exports):
        problems.append("the table's names %s are not the DLL's exports %s" %
                        (sorted(set(names) ^ set(dll_exports)), len(dll_exports)))
    for name, _, argtypes in table:
        want = _native.argument_bytes(argtypes) if width == 32 else 0
        pops = popped.get(dll_exports.get(name), set())
        if pops != {want}:
            problems.append("%s: the table gives %d argument bytes, its code removes %s" %
                            (name, want, sorted(pops) or "nothing found"))
        if named.get(name) != want:
            problems.append("%s: the table gives %d argument bytes, the import library %s" %
                            (name, want, named.get(name)))
    return problems


def loads_with_windll():
    """Which ctypes class the module takes on Windows."""
    used = []
    fake = types.SimpleNamespace(
        WinDLL=lambda *a, **k: used.append("WinDLL"), CDLL=lambda *a, **k: used.append("CDLL"))
    real_ctypes, real_platform = _native.ctypes, _native.sys.platform
    try:
        _native.ctypes, _native.sys.platform = fake, "win32"
        _native.load_library("taskhistory.dll")
    finally:
        _native.ctypes, _native.sys.platform = real_ctypes, real_platform
    return used == ["WinDLL"]


def wrong_tables(width):
    """Every table with one argument more, or one fewer, for one export."""
    table = list(_native.PROTOTYPES)
    for k, (name, restype, argtypes) in enumerate(table if width == 32 else ()):
        yield "%s with an argument more" % name, table[:k] + [
            (name, restype, argtypes + (_native.u32,))] + table[k + 1:]
        if argtypes:
            yield "%s with an argument fewer" % name, table[:k] + [
                (name, restype, argtypes[:-1])] + table[k + 1:]
    yield "an export left out", table[1:]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dll", required=True)
    p.add_argument("--implib", required=True)
    p.add_argument("--objdump", required=True)
    p.add_argument("--nm", required=True)
    p.add_argument("--width", type=int, choices=(32, 64), default=32)
    a = p.parse_args()
    dll_exports = exports(a.objdump, a.dll)
    popped = popped_bytes(a.objdump, a.dll, set(dll_exports.values()))
    named = implib_bytes(a.nm, a.implib, a.width)
    problems = check(_native.PROTOTYPES, dll_exports, popped, named, a.width)
    if not loads_with_windll():
        problems.append("the module does not load the DLL through WinDLL on Windows")
    for what, table in wrong_tables(a.width):
        if not check(table, dll_exports, popped, named, a.width):
            problems.append("the check passes a wrong table: " + what)
    for line in problems:
        print(line)
    print("%d exports of the %d-bit DLL checked by name and argument bytes; %d problems" %
          (len(dll_exports), a.width, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
