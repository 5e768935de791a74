"""taskhistory: a download manager's task history, from Python.

A pure-Python module over the taskhistory library (libtaskhistory.so, or
taskhistory.dll on Windows) through ctypes:

    import taskhistory
    with taskhistory.open("history.dat", save=True) as h:
        for item in h.category("downloading").items:
            print(item.uid, item.text1, item.value1)

See doc/python.md for the tour and the API.
"""
import ctypes
import datetime
import os
import struct
import sys

from . import _files, _native, _text
from ._native import CategoryInfo, ItemInfo

__all__ = [
    "open", "History", "Category", "Item", "LoadResult", "TaskHistoryError", "InvalidError",
    "NoMemoryError", "NotWrittenError", "NotLoadedError", "NoStoreError", "RecordCheckError",
    "library", "version", "CATEGORY_FIELDS", "ITEM_FIELDS",
]

# ---- Results and exceptions -------------------------------------------------

# The result codes of include/taskhistory.h, by name.
RESULT_NAMES = {
    -1: "INVALID",      # a node id that names no live node of that kind, a bad record, move or order
    -2: "NO_MEMORY",    # memory could not be allocated, or the memory budget
    -3: "NOT_WRITTEN",  # flush_to_disk: no file could be written completely
    -4: "NOT_LOADED",   # init: neither file loaded; the store holds the default tree
    -5: "NO_STORE",     # create_default_content: there is no store
}


class TaskHistoryError(Exception):
    """A negative result of an export: `code` (the number), `name` (its
    name), `function` (the export), and `reason`, the errno (on Windows
    GetLastError()) that the failed call left, or 0."""

    def __init__(self, function, code, name=None, reason=0, detail=None):
        self.function = function
        self.code = code
        self.name = name or RESULT_NAMES.get(code, "UNKNOWN")
        self.reason = reason
        text = "%s gave %d (%s)" % (function, code, self.name)
        if detail:
            text += ": " + detail
        if reason:
            text += "; reason %d: %s" % (reason, _native.reason_text(reason))
        super().__init__(text)


class InvalidError(TaskHistoryError):
    """-1: no such live node (or of another kind), a record that fails its
    check, a move or an order that would break the tree."""


class NoMemoryError(TaskHistoryError):
    """-2: memory ran out, or the history would pass the memory budget."""


class NotWrittenError(TaskHistoryError):
    """-3: flush_to_disk could write neither file completely."""


class NotLoadedError(TaskHistoryError):
    """-4: init loaded neither file (open(..., must_load=True) only)."""


class NoStoreError(TaskHistoryError):
    """-5, or any export called without a store (before init, after uninit)."""


_BY_CODE = {-1: InvalidError, -2: NoMemoryError, -3: NotWrittenError, -4: NotLoadedError,
            -5: NoStoreError}

# verify_data's codes (the header's table).
_CHECKS = {
    (0, 0): {-1: "size is not 1588", -2: "uid_len > 20", -3: "name_len > 256",
             -4: "path_len > 1024", -5: "key_len > 256"},
    (0, 1): {-6: "size is not 12496", -7: "uid_len > 20", -8: "text1_len > 1024",
             -9: "text2_len > 1024", -10: "text3_len > 8192", -13: "code1_len > 20",
             -14: "text4_len > 1024", -15: "text5_len > 256", -16: "text6_len > 256",
             -17: "text7_len > 256", -18: "text8_len > 256", -19: "code2_len > 20"},
    (1, 0): {-1: "no store", -19: "uid_len > 20", -20: "name_len > 256", -21: "path_len > 1024",
             -22: "key_len > 256",
             -23: "the lengths do not add up to the stored size, or no such record"},
    (1, 1): {-1: "no store", -24: "uid_len > 20", -25: "text1_len > 1024",
             -26: "text2_len > 1024", -27: "text3_len > 8192", -30: "code1_len > 20",
             -31: "text4_len > 1024", -32: "text5_len > 256", -33: "text6_len > 256",
             -34: "text7_len > 256", -35: "text8_len > 256", -36: "code2_len > 20",
             -37: "the lengths do not add up to the stored size, or no such record"},
}


class RecordCheckError(TaskHistoryError):
    """A record that verify_data refused: `code` is its test (-1 to -37),
    `name` what that test found."""


def _fail(function, code, detail=None):
    reason = _native.last_reason()
    raise _BY_CODE.get(code, TaskHistoryError)(function, code, reason=reason, detail=detail)


# ---- The library ------------------------------------------------------------

_lib = None
_lib_path = None


def library():
    """The loaded library (a ctypes library with every export's prototype
    set), loaded on first use; see _native.candidates for where it is
    looked for. library_path() gives its file."""
    global _lib, _lib_path
    if _lib is None:
        _lib_path, _lib = _native.find_library()
    return _lib


def library_path():
    library()
    return _lib_path


def version():
    """(major, minor, build) of the history format: (2, 5, 148)."""
    v = [ctypes.c_uint32() for _ in range(3)]
    library().get_version(*[ctypes.byref(x) for x in v])
    return tuple(x.value for x in v)


# ---- Fields -------------------------------------------------------------------


class _Field:
    __slots__ = ("name", "offset", "length_offset", "capacity", "words", "sort")

    def __init__(self, cls, name, words=0, sort=_text.EIGHT_BIT):
        self.name = name
        self.offset = getattr(cls, name).offset
        self.words = words
        self.sort = sort
        if words:
            self.length_offset = None
            self.capacity = 0
        else:
            self.length_offset = getattr(cls, name + "_len").offset
            self.capacity = getattr(cls, name).size


def _fields(cls, table):
    return tuple(_Field(cls, n, w, _text.GBK if (cls is CategoryInfo and n == "name") else
                        _text.EIGHT_BIT) for n, w in table)


# In the order of the packed record (and of taskhist's export).
CATEGORY_FIELDS = _fields(CategoryInfo, [("uid", 0), ("name", 0), ("path", 0), ("key", 0),
                                         ("flag", 1)])
ITEM_FIELDS = _fields(ItemInfo, [
    ("uid", 0), ("text1", 0), ("text2", 0), ("text3", 0), ("block1", 7), ("code1", 0),
    ("text4", 0), ("text5", 0), ("text6", 0), ("block2", 15), ("text7", 0), ("text8", 0),
    ("value1", 1), ("code2", 0), ("value2", 1), ("value3", 1)])

_U32 = struct.Struct("<I")


def _field_bytes(raw, f):
    n = _U32.unpack_from(raw, f.length_offset)[0]
    if n > f.capacity:
        n = f.capacity
    return raw[f.offset:f.offset + n]


def _field_words(raw, f):
    if f.words == 1:
        return _U32.unpack_from(raw, f.offset)[0]
    return struct.unpack_from("<%dI" % f.words, raw, f.offset)


def _set_fields(rec, fields, values):
    """Writes `values` (field name -> str, bytes or numbers) into the ctypes
    record `rec`; ValueError or TypeError on a value that does not fit."""
    by_name = {f.name: f for f in fields}
    for name, value in values.items():
        f = by_name.get(name)
        if f is None:
            raise TypeError("no field %r in a %s" % (name, type(rec).__name__))
        if f.words:
            words = [value] if f.words == 1 else list(value)
            if len(words) != f.words:
                raise ValueError("%s takes %d numbers" % (name, f.words))
            for w in words:
                if not isinstance(w, int) or not 0 <= w <= 0xFFFFFFFF:
                    raise ValueError("%s: %r is not a number from 0 to 4294967295" % (name, w))
            struct.pack_into("<%dI" % f.words, rec, f.offset, *words)
            continue
        if isinstance(value, str):
            raw = _text.to_field(value, f.sort)
        elif isinstance(value, (bytes, bytearray, memoryview)):
            raw = bytes(value)
        else:
            raise TypeError("%s takes a str or bytes, not %s" % (name, type(value).__name__))
        if len(raw) > f.capacity:
            raise ValueError("%s: %d bytes, at most %d" % (name, len(raw), f.capacity))
        ctypes.memset(ctypes.addressof(rec) + f.offset, 0, f.capacity)
        ctypes.memmove(ctypes.addressof(rec) + f.offset, raw, len(raw))
        _U32.pack_into(rec, f.length_offset, len(raw))


# ---- Nodes ------------------------------------------------------------------


class _Node:
    """A node of the tree as it stood when it was read: `id` (a handle of
    this session), the record's fields as attributes (texts as str in
    taskhist's display form, numbers as int), raw(field) for the bytes."""

    __slots__ = ("history", "id", "_raw", "_index")
    _info = None
    _fields = ()
    kind = None

    def __init__(self, history, node_id, raw, index=None):
        self.history = history
        self.id = node_id
        self._raw = raw
        self._index = index

    def raw(self, field):
        """The bytes of a string field, or the numbers of a number field."""
        f = self._field(field)
        return _field_words(self._raw, f) if f.words else _field_bytes(self._raw, f)

    def text(self, field, choice="auto"):
        """A string field in taskhist's display form, read as `choice`
        ("auto", "gbk", "utf8", "hex") says."""
        f = self._field(field)
        return _text.display(_field_bytes(self._raw, f), f.sort, choice)

    @property
    def added(self):
        """When the library made the uid (at the add): a UTC datetime, from
        the uid's yymmddhhmmss and millisecond; None for a uid of another
        form (one a host or an import stored)."""
        raw = _field_bytes(self._raw, self._field("uid"))
        if len(raw) != 20 or not raw.isdigit():
            return None
        d = [int(raw[k:k + 2]) for k in range(0, 12, 2)]
        try:
            return datetime.datetime(2000 + d[0], d[1], d[2], d[3], d[4], d[5],
                                     int(raw[12:15]) * 1000, tzinfo=datetime.timezone.utc)
        except ValueError:
            return None

    def fields(self):
        """Every field of the record, in its order: name -> value."""
        return {f.name: getattr(self, f.name) for f in self._fields}

    def _field(self, name):
        for f in self._fields:
            if f.name == name:
                return f
        raise KeyError(name)

    @property
    def parent(self):
        """The category above this node, None for the root."""
        lib = self.history._library()
        pid = lib.get_parent_id(self.id)
        if pid == 0:
            if self.id == self.history._root_id():
                return None
            _fail("get_parent_id", -1, "node %d is not in the tree" % self.id)
        return self.history._category_by_id(pid)

    def update(self, **fields):
        """Replaces fields of the record (the others as read) and stores it:
        update_category_info / update_item_info."""
        rec = self._info.from_buffer_copy(self._raw)
        _set_fields(rec, self._fields, fields)
        rec.id = self.id
        self._store(rec)
        self._raw = bytes(rec)
        return self

    def _store(self, rec):
        raise NotImplementedError

    def delete(self):
        """Deletes the node with its whole subtree."""
        self.history._call("delete_item" if self.kind == "item" else "delete_category", self.id)

    def move(self, destination):
        """Moves the node with its subtree to the end of the category
        `destination`'s children."""
        self.history._call("move_item" if self.kind == "item" else "move_category",
                           _id_of(destination), self.id)

    def check(self):
        """verify_data over the record the tree holds for this node: None,
        or RecordCheckError."""
        self.history._check(1, 0 if self.kind == "category" else 1, None, self.id)

    def refresh(self):
        """Reads the record again from the tree."""
        fresh = self.history._node_by_id(self.id, self._index)
        self._raw, self._index = fresh._raw, fresh._index
        return self

    def __eq__(self, other):
        return isinstance(other, _Node) and other.id == self.id and other.history is self.history

    def __hash__(self):
        return hash(self.id)


def _id_of(node):
    return node.id if isinstance(node, _Node) else int(node)


def _string_property(f):
    unpack, at, start, cap, sort, display = (_U32.unpack_from, f.length_offset, f.offset,
                                             f.capacity, f.sort, _text.display)

    def get(self):
        raw = self._raw
        n = unpack(raw, at)[0]
        b = raw[start:start + (n if n <= cap else cap)]
        if b.isascii():
            # Printable ASCII without "\x" reads the same in every form.
            text = b.decode("ascii")
            if text.isprintable() and "\\x" not in text:
                return text
        return display(b, sort)
    return property(get, doc="the field %s in taskhist's display form" % f.name)


def _word_property(f):
    if f.words == 1:
        unpack, at = _U32.unpack_from, f.offset

        def get(self):
            return unpack(self._raw, at)[0]
    else:
        fmt = struct.Struct("<%dI" % f.words)

        def get(self):
            return fmt.unpack_from(self._raw, f.offset)
    return property(get, doc="the field %s" % f.name)


class Category(_Node):
    """A category: its fields (uid, name, path, key, flag), item_count and
    sub_category_count as read, its children: `categories` and `items`
    (sequences: len, index, iteration), or all of them by iterating the
    category itself (categories first) and by index."""

    __slots__ = ()
    _info = CategoryInfo
    _fields = CATEGORY_FIELDS
    kind = "category"

    item_count = property(lambda self: _U32.unpack_from(self._raw, CategoryInfo.item_count.offset)[0])
    sub_category_count = property(
        lambda self: _U32.unpack_from(self._raw, CategoryInfo.sub_category_count.offset)[0])

    @property
    def categories(self):
        return _Children(self, Category)

    @property
    def items(self):
        return _Children(self, Item)

    def __iter__(self):
        yield from self.categories
        yield from self.items

    def __len__(self):
        return len(self.categories) + len(self.items)

    def __getitem__(self, index):
        cats = len(self.categories)
        if index < 0:
            index += cats + len(self.items)
        return self.categories[index] if index < cats else self.items[index - cats]

    def walk(self):
        """This category and everything below it in pre-order, as (depth,
        node, keys): depth 0 for this category, keys the category keys
        (bytes) from below it to the node's parent; each category's
        categories before its items. No recursion on the depth. Collect
        what to move or delete first, then change the tree."""
        yield 0, self, ()
        stack = [(iter(self), 1, ())]
        while stack:
            it, depth, keys = stack[-1]
            node = next(it, None)
            if node is None:
                stack.pop()
                continue
            yield depth, node, keys
            if node.kind == "category":
                stack.append((iter(node), depth + 1, keys + (node.raw("key"),)))

    def category(self, key):
        """The first category child whose key is `key`; KeyError without."""
        for c in self.categories:
            if c.raw("key") == (key.encode() if isinstance(key, str) else key):
                return c
        raise KeyError(key)

    def add_category(self, **fields):
        """Appends a new category (fields as keywords) and returns it. A
        `uid` given is stored after the add, which always makes a fresh one."""
        return self._add(Category, fields)

    def add_item(self, **fields):
        """Appends a new item (fields as keywords) and returns it."""
        return self._add(Item, fields)

    def _add(self, cls, fields):
        uid = fields.pop("uid", None)
        rec = cls._info()
        _set_fields(rec, cls._fields, fields)
        name = "add_category_to_category" if cls is Category else "add_item_to_category"
        self.history._call(name, self.id, ctypes.byref(rec))
        node = cls(self.history, rec.id, bytes(rec))
        if uid is not None:
            node.update(uid=uid)
        return node

    def reorder(self, nodes, kind=None):
        """Puts the categories, or the items, of this category into the
        order of `nodes` (exactly those children, each once);
        adjust_sub_order. `kind` ("category" or "item") is needed only for
        an empty list."""
        ids = [_id_of(n) for n in nodes]
        if kind is None:
            kinds = {n.kind for n in nodes if isinstance(n, _Node)}
            if len(kinds) != 1 or len(ids) != len(nodes):
                raise ValueError("reorder takes nodes of one kind, or kind=")
            kind = kinds.pop()
        order = (ctypes.c_uint32 * max(1, len(ids)))(*ids)
        self.history._call("adjust_sub_order", 0 if kind == "category" else 1, self.id, order,
                           len(ids))

    def delete_content(self):
        """Destroys every child of the category, with their subtrees."""
        self.history._library().delete_content(self.id)

    def _store(self, rec):
        self.history._call("update_category_info", ctypes.byref(rec))

    def __repr__(self):
        return "<Category %d %s [%s]>" % (self.id, self.name, self.key)


class Item(_Node):
    """An item (one download task): uid, text1 to text8, code1, code2 (str),
    block1 (7 numbers), block2 (15), value1 to value3 (int)."""

    __slots__ = ()
    _info = ItemInfo
    _fields = ITEM_FIELDS
    kind = "item"

    def _store(self, rec):
        self.history._call("update_item_info", ctypes.byref(rec))

    def __repr__(self):
        return "<Item %d %s>" % (self.id, self.uid)


for _cls in (Category, Item):
    for _f in _cls._fields:
        setattr(_cls, _f.name, _word_property(_f) if _f.words else _string_property(_f))
del _cls, _f


class _Children:
    """The category or item children of a category, read from the tree at
    each use: len(), [index] (negative too), iteration."""

    __slots__ = ("_parent", "_cls")

    def __init__(self, parent, cls):
        self._parent = parent
        self._cls = cls

    def _getter(self):
        lib = self._parent.history._library()
        return lib.get_category_info if self._cls is Category else lib.get_item_info

    def __len__(self):
        # The counts come with the category's record, read afresh.
        parent = self._parent
        fresh = parent.history._node_by_id(parent.id, parent._index)
        return fresh.sub_category_count if self._cls is Category else fresh.item_count

    def __getitem__(self, index):
        if index < 0:
            index += len(self)
        if index < 0:
            raise IndexError(index)
        rec = self._cls._info()
        got = self._getter()(self._parent.id, index, ctypes.byref(rec))
        if got == 0 and rec.id == 0:
            raise IndexError(index)
        return self._cls(self._parent.history, rec.id or got, bytes(rec), index)

    def __iter__(self):
        # One record buffer for the walk; each node keeps a copy of it.
        lib = self._parent.history._library()
        get = lib.walk_category_info if self._cls is Category else lib.walk_item_info
        history = self._parent.history
        cls = self._cls
        pid = ctypes.c_uint32(self._parent.id)
        rec = cls._info()
        ref = ctypes.byref(rec)
        copy = memoryview(rec).cast("B").tobytes
        i = 0
        while True:
            rec.id = 0
            got = get(pid, i, ref)
            node_id = rec.id
            if node_id == 0:
                if got == 0:
                    return
                # A child that holds no record yet: its id, an empty record.
                yield cls(history, got, bytes(cls._info()), i)
            else:
                yield cls(history, node_id, copy(), i)
            i += 1

    def __repr__(self):
        return "<%s of %r>" % ("categories" if self._cls is Category else "items", self._parent)


# ---- The history ------------------------------------------------------------


class LoadResult:
    """What init gave: `code` (0, or -4 when neither file loaded),
    `default_tree` (True for -4: the store holds the default tree),
    `from_copy` (True when the tree came from "<path>.bak"; read from the
    two files' headers, check values and save counts when first asked)."""

    def __init__(self, path, code):
        self.path = path
        self.code = code
        self.default_tree = code == -4
        self._from_copy = None

    @property
    def from_copy(self):
        if self.default_tree:
            return False
        if self._from_copy is None:
            self._from_copy = _files.loaded_copy(self.path)
        return self._from_copy

    @property
    def loaded_path(self):
        """The file whose tree was loaded, or None for the default tree."""
        if self.default_tree:
            return None
        return self.path + ".bak" if self.from_copy else self.path

    def __repr__(self):
        return "<LoadResult %d%s>" % (self.code, " default tree" if self.default_tree else "")


_open_history = None


def _path_bytes(path):
    path = os.fspath(path)
    if isinstance(path, bytes):
        return path
    if sys.platform == "win32":
        try:
            return path.encode("mbcs", "strict")
        except UnicodeEncodeError:
            raise ValueError("%r cannot be written in the ANSI code page; give the folder's "
                             "short name" % path) from None
    return os.fsencode(path)


class History:
    """An open history: init at the start, uninit at close(). The library
    holds one store per process, so one History is open at a time."""

    def __init__(self, path, save=False, must_load=False):
        global _open_history
        if _open_history is not None:
            raise RuntimeError("a history is open already (%r): close it first" %
                               _open_history.path)
        self.path = os.fspath(path)
        self.save = save
        self._lib = library()
        raw = _path_bytes(path)
        _native.clear_reason()
        code = self._lib.init(raw, len(raw))
        self.loaded = LoadResult(self.path, code)
        _open_history = self
        if code == -4 and must_load:
            reason = _native.last_reason()
            self.close(flush=False)
            raise NotLoadedError("init", code, reason=reason, detail=self.path)

    # The context manager: flush at the end on request, uninit always.
    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        self.close(flush=self.save and kind is None)
        return False

    @property
    def closed(self):
        return self._lib is None

    def close(self, flush=False):
        """flush_to_disk first when `flush` (raising NotWrittenError after
        uninit if it fails), then uninit."""
        global _open_history
        if self._lib is None:
            return
        error = None
        if flush:
            try:
                self.flush()
            except NotWrittenError as e:
                error = e
        self._lib.uninit()
        self._lib = None
        _open_history = None
        if error is not None:
            raise error

    def flush(self):
        """flush_to_disk: saves the tree to the file and its copy."""
        self._call("flush_to_disk")

    def _library(self):
        if self._lib is None:
            raise NoStoreError("taskhistory", -5, detail="the history is closed")
        return self._lib

    def _call(self, name, *args):
        f = getattr(self._library(), name)
        _native.clear_reason()
        code = f(*args)
        if code < 0:
            _fail(name, code)
        return code

    def _check(self, mode, kind, record, size_or_id):
        code = self._library().verify_data(mode, kind, record, size_or_id)
        if code != 0:
            name = _CHECKS[(0 if mode == 0 else 1, 0 if kind == 0 else 1)].get(code)
            raise RecordCheckError("verify_data", code, name=name or "UNKNOWN")

    def verify(self, record):
        """verify_data over a fixed record (CategoryInfo or ItemInfo) that
        the caller holds: None, or RecordCheckError naming the test."""
        kind = 0 if isinstance(record, CategoryInfo) else 1
        self._check(0, kind, ctypes.byref(record), ctypes.sizeof(record))

    def _root_id(self):
        return self._library().get_root_info(None)

    @property
    def root(self):
        """The root category (its record built on first demand)."""
        rec = CategoryInfo()
        _native.clear_reason()
        code = self._library().get_root_info(ctypes.byref(rec))
        if code == -1:  # get_root_info's -1: there is no store
            raise NoStoreError("get_root_info", code, detail="there is no store")
        if code < 0:
            _fail("get_root_info", code)
        return Category(self, rec.id, bytes(rec))

    def category(self, *keys):
        """The category reached from the root through the keys given, one
        per level: h.category("download", "software")."""
        node = self.root
        for key in keys:
            node = node.category(key)
        return node

    def create_default_content(self):
        """Deletes everything below the root and builds the default tree."""
        self._call("create_default_content")

    def version(self):
        return version()

    def walk(self):
        """Every node of the tree in pre-order, the root first: see
        Category.walk."""
        return self.root.walk()

    def _category_by_id(self, node_id):
        node = self._node_by_id(node_id)
        if not isinstance(node, Category):
            _fail("get_category_info", -1, "node %d is an item" % node_id)
        return node

    def _node_by_id(self, node_id, index=None):
        """The node `node_id`, found among its parent's children."""
        lib = self._library()
        if node_id == self._root_id():
            return self.root
        pid = lib.get_parent_id(node_id)
        if pid == 0:
            _fail("get_parent_id", -1, "node %d is not in the tree" % node_id)
        for cls, get in ((Category, lib.get_category_info), (Item, lib.get_item_info)):
            if index is not None and get(pid, index, None) == node_id:
                return _Children(Category(self, pid, b""), cls)[index]
            k = 0
            while True:
                child = get(pid, k, None)
                if child == 0:
                    break
                if child == node_id:
                    return _Children(Category(self, pid, b""), cls)[k]
                k += 1
        _fail("get_parent_id", -1, "node %d is not in the tree" % node_id)

    def __repr__(self):
        return "<History %r%s>" % (self.path, " closed" if self.closed else "")


def open(path, save=False, must_load=False):  # noqa: A001 - the module's entry point
    """Opens the history at `path` (init): a History, for use in a with
    block. save=True flushes at the end of a block that ends without an
    exception; must_load=True raises NotLoadedError instead of giving the
    default tree when neither file loads. uninit runs at the end always."""
    return History(path, save=save, must_load=must_load)
