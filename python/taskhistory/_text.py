"""Record texts as taskhist reads them (doc/tool.md, "Text").

A category's display name is GBK (code page 936); every other string
field is 8-bit text, read as UTF-8 where it is valid UTF-8. Code page 936
is Python's gbk codec plus the euro sign at byte 80, on Linux and Windows
alike: its user-defined areas decode to nothing and no private-use
character encodes, as in Python's gbk, which maps none either way.

The display form (show, find, CSV) writes every byte that does not decode,
and every byte of a control character (00 to 1f, 7f, U+0080 to U+009F), as
\\xNN, and a backslash before an "x" as \\x5c. The lossless form (export)
is the text when the bytes convert to UTF-8 and back unchanged, else hex.
"""
import codecs
import re

GBK = "gbk"
EIGHT_BIT = "8bit"

CHOICES = ("auto", "gbk", "utf8", "hex")

def _euro(err):
    # Byte 80 on its own is the euro sign in code page 936.
    if isinstance(err, UnicodeDecodeError) and err.object[err.start] == 0x80:
        return "\u20ac", err.start + 1
    raise err


codecs.register_error("taskhistory.cp936", _euro)


def gbk_to_text(raw):
    """The text of GBK bytes, or None when any of them does not decode."""
    try:
        return raw.decode("gbk", "taskhistory.cp936")
    except UnicodeDecodeError:
        return None


def _euro_out(err):
    if isinstance(err, UnicodeEncodeError) and err.object[err.start] == "\u20ac":
        return b"\x80", err.start + 1
    raise err


codecs.register_error("taskhistory.euro", _euro_out)


def text_to_gbk(text):
    """The GBK bytes of a text, or None when a character has none."""
    try:
        return text.encode("gbk", "taskhistory.euro")
    except UnicodeEncodeError:
        return None


def utf8_to_text(raw):
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return None


def _is_control(ch):
    c = ord(ch)
    return c < 0x20 or 0x7F <= c < 0xA0


def _escape(raw):
    return "".join("\\x%02x" % b for b in raw)


def _shown(out, source, ch, next_byte):
    if _is_control(ch) or (ch == "\\" and next_byte == 0x78):
        out.append(_escape(source))
    else:
        out.append(ch)


_PLAIN = re.compile(rb"[\x20-\x5b\x5d-\x7e]*")


def display_utf8(raw):
    if _PLAIN.fullmatch(raw):
        return raw.decode("ascii")
    # surrogateescape keeps each undecodable byte apart, as the tool does.
    text = raw.decode("utf-8", "surrogateescape")
    out = []
    pos = 0
    n = len(raw)
    for ch in text:
        c = ord(ch)
        if 0xDC80 <= c <= 0xDCFF:
            out.append("\\x%02x" % (c - 0xDC00))
            pos += 1
            continue
        size = 1 if c < 0x80 else 2 if c < 0x800 else 3 if c < 0x10000 else 4
        _shown(out, raw[pos:pos + size], ch, raw[pos + size] if pos + size < n else 0)
        pos += size
    return "".join(out)


def _one_gbk_character(raw):
    text = gbk_to_text(raw)
    return text if text is not None and len(text) == 1 and text_to_gbk(text) == raw else None


def display_gbk(raw):
    if _PLAIN.fullmatch(raw):
        return raw.decode("ascii")
    out = []
    i = 0
    n = len(raw)
    while i < n:
        b = raw[i]
        size, ch = 0, None
        if b < 0x80:
            size, ch = 1, chr(b)
        else:
            if i + 1 < n:
                ch = _one_gbk_character(raw[i:i + 2])
                size = 2 if ch is not None else 0
            if ch is None:
                ch = _one_gbk_character(raw[i:i + 1])
                size = 1 if ch is not None else 0
        if size == 0:
            out.append("\\x%02x" % b)
            i += 1
            continue
        _shown(out, raw[i:i + size], ch, raw[i + size] if i + size < n else 0)
        i += size
    return "".join(out)


def display(raw, sort, choice="auto"):
    """The display form of a field's bytes, read as `choice` says: "auto"
    (as its own sort when the bytes decode cleanly that way, else as the
    other sort when they do that way, else as its own sort with escapes),
    "gbk" or "utf8" (every field alike), "hex" (hex digits)."""
    if choice == "hex":
        return raw.hex()
    if choice == "gbk":
        return display_gbk(raw)
    if choice == "utf8":
        return display_utf8(raw)
    if raw.isascii():
        return display_utf8(raw)
    clean_utf8 = utf8_to_text(raw) is not None
    if clean_utf8 and sort == EIGHT_BIT:
        return display_utf8(raw)
    clean_gbk = gbk_to_text(raw) is not None
    as_gbk = (clean_gbk or not clean_utf8) if sort == GBK else clean_gbk
    return display_gbk(raw) if as_gbk else display_utf8(raw)


def lossless(raw, sort):
    """The field's text when it is text by the export's rule, else None."""
    if sort == EIGHT_BIT:
        return utf8_to_text(raw)
    text = gbk_to_text(raw)
    return text if text is not None and text_to_gbk(text) == raw else None


def to_field(text, sort):
    """The bytes a text stands for in a field of this sort (GBK for a
    display name, UTF-8 otherwise); ValueError when GBK cannot encode it."""
    if sort == EIGHT_BIT:
        return text.encode("utf-8")
    raw = text_to_gbk(text)
    if raw is None:
        raise ValueError("%r has a character that GBK (code page 936) cannot encode" % text)
    return raw
