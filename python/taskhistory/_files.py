"""A look at the two files of a history, to tell which one init loaded.

init gives 0 whether it loaded the file or its copy; this reads both
headers, checks each file's check value (the ones' complement of the
FCS-16 of RFC 1662 over its records, doc/file-format.md) and compares the
save counts, as init chooses between two files that pass their checks.
It does not follow the loading rules block by block: a file that passes
its check but loads only in part counts as loaded here.
"""
import binascii
import re
import struct

_REVERSED = bytes(int("{:08b}".format(b)[::-1], 2) for b in range(256))
_HEADER = re.compile(rb"version=(\d\d)\.(\d\d) ([0-9a-fA-F]{4}) ([0-9a-fA-F]{8})\n\x00")
_LINE = re.compile(rb"item=([0-9a-fA-F]{8}) ([0-9a-fA-F]{8}) (\d) ([0-9a-fA-F]{8})")


def fcs16_check(data, fcs=0xFFFF):
    """The running FCS-16 (RFC 1662) of `data` from `fcs`: the reflected
    CRC-CCITT, computed by binascii's unreflected one over reversed bits."""
    crc = binascii.crc_hqx(data.translate(_REVERSED), int("{:016b}".format(fcs)[::-1], 2))
    return int("{:016b}".format(crc)[::-1], 2)


def _fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


class FileLook:
    """What the header and the check value of one file say."""

    def __init__(self, path):
        self.path = path
        self.version = None
        self.passes = False
        self.save_count = None
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return
        m = _HEADER.match(data[:50])
        if not m or len(data) < 50:
            return
        self.version = (int(m.group(1)), int(m.group(2)))
        stored, count = int(m.group(3), 16), int(m.group(4), 16)
        fcs = 0xFFFF
        pos = 50
        for _ in range(count):
            line = _LINE.match(data, pos, pos + 36)
            if not line:
                break
            size = int(line.group(4), 16)
            fcs = fcs16_check(data[pos + 36:pos + 36 + size], fcs)
            pos += 36 + size
            if pos >= len(data):
                break
        self.passes = (~fcs & 0xFFFF) == stored
        tag, n, check = data[29:33], struct.unpack_from("<Q", data, 33)[0], data[41:45]
        if (tag == b"thsc" and 1 <= n <= 1 << 62 and
                struct.unpack("<I", check)[0] == _fnv1a(data[:29] + data[33:41])):
            self.save_count = n


def loaded_copy(path):
    """True when init, given these files, takes the copy "<path>.bak"."""
    main, copy = FileLook(path), FileLook(path + ".bak")
    if not main.passes:
        return copy.passes
    return (copy.passes and main.save_count is not None and copy.save_count is not None and
            copy.save_count > main.save_count)
