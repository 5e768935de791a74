"""The ctypes layer: the two record structures, the twenty exports with
their prototypes, and where the library is found.

Everything that knows the C interface (include/taskhistory.h) is here, in
one table, so that the tests can hold it against a built library: the
names against its exports, the argument sizes against what each export
of the 32-bit DLL removes from the stack.
"""
import ctypes
import os
import sys

# Capacities of the string fields (TH_*_CAP in the header).
UID_CAP = 20
NAME_CAP = 256
PATH_CAP = 1024
KEY_CAP = 256
TEXT_CAP = 1024
TEXT3_CAP = 8192
SHORT_CAP = 256
CODE_CAP = 20

u32 = ctypes.c_uint32
i32 = ctypes.c_int32
NodeId = ctypes.c_uint32


def _string(name, cap):
    return [(name + "_len", u32), (name, ctypes.c_uint8 * cap)]


class CategoryInfo(ctypes.Structure):
    """A category record in its fixed form (1588 bytes)."""

    _fields_ = ([("id", u32)] + _string("uid", UID_CAP) + _string("name", NAME_CAP) +
                _string("path", PATH_CAP) + [("item_count", u32), ("sub_category_count", u32)] +
                _string("key", KEY_CAP) + [("flag", u32)])


class ItemInfo(ctypes.Structure):
    """An item record (one download task) in its fixed form (12496 bytes)."""

    _fields_ = ([("id", u32)] + _string("uid", UID_CAP) + _string("text1", TEXT_CAP) +
                _string("text2", TEXT_CAP) + _string("text3", TEXT3_CAP) +
                [("block1", u32 * 7)] + _string("code1", CODE_CAP) +
                _string("text4", TEXT_CAP) + _string("text5", SHORT_CAP) +
                _string("text6", SHORT_CAP) + [("block2", u32 * 15)] +
                _string("text7", SHORT_CAP) + _string("text8", SHORT_CAP) +
                [("value1", u32)] + _string("code2", CODE_CAP) +
                [("value2", u32), ("value3", u32)])


assert ctypes.sizeof(CategoryInfo) == 1588
assert ctypes.sizeof(ItemInfo) == 12496
assert CategoryInfo.key.offset == 1328 and CategoryInfo.flag.offset == 1584
assert ItemInfo.block1.offset == 10280 and ItemInfo.value3.offset == 12492

# Every export: name, result type (None for void), argument types. The
# order is the header's.
PROTOTYPES = (
    ("init", i32, (ctypes.c_char_p, u32)),
    ("uninit", None, ()),
    ("flush_to_disk", i32, ()),
    ("get_version", None, (ctypes.POINTER(u32), ctypes.POINTER(u32), ctypes.POINTER(u32))),
    ("get_root_info", i32, (ctypes.POINTER(CategoryInfo),)),
    ("get_parent_id", NodeId, (NodeId,)),
    ("get_category_info", NodeId, (NodeId, u32, ctypes.POINTER(CategoryInfo))),
    ("get_item_info", NodeId, (NodeId, u32, ctypes.POINTER(ItemInfo))),
    ("update_category_info", i32, (ctypes.POINTER(CategoryInfo),)),
    ("update_item_info", i32, (ctypes.POINTER(ItemInfo),)),
    ("add_category_to_category", i32, (NodeId, ctypes.POINTER(CategoryInfo))),
    ("add_item_to_category", i32, (NodeId, ctypes.POINTER(ItemInfo))),
    ("delete_category", i32, (NodeId,)),
    ("delete_item", i32, (NodeId,)),
    ("move_category", i32, (NodeId, NodeId)),
    ("move_item", i32, (NodeId, NodeId)),
    ("adjust_sub_order", i32, (i32, NodeId, ctypes.POINTER(NodeId), u32)),
    ("create_default_content", i32, ()),
    ("delete_content", None, (NodeId,)),
    ("verify_data", i32, (i32, i32, ctypes.c_void_p, u32)),
)

ENV_LIBRARY = "TASKHISTORY_LIBRARY"

_HERE = os.path.dirname(os.path.abspath(__file__))


def library_names():
    """The file names of the library on this system."""
    if sys.platform == "win32":
        return ["taskhistory.dll"]
    if sys.platform == "darwin":
        return ["libtaskhistory.dylib"]
    return ["libtaskhistory.so"]


def argument_bytes(argtypes):
    """What a stdcall export with these arguments removes from the stack on
    32-bit Windows: 4 bytes for every argument (each is a 32-bit value or a
    pointer there)."""
    return 4 * len(argtypes)


def candidates():
    """Where the library is looked for, in order: TASKHISTORY_LIBRARY (a
    file, or a folder that holds it), the package's own folder, where
    `cmake --install` put it (the package is installed beside it), and last
    the system's loader by plain name."""
    found = []
    env = os.environ.get(ENV_LIBRARY)
    if env:
        if os.path.isdir(env):
            found += [os.path.join(env, n) for n in library_names()]
        else:
            found.append(env)
        return found
    found += [os.path.join(_HERE, n) for n in library_names()]
    try:
        from . import _installed  # written by cmake --install
        found.append(os.path.normpath(os.path.join(_HERE, _installed.LIBRARY)))
    except ImportError:
        pass
    return found + library_names()


def load_library(path):
    """Loads the library file `path` with the calling convention of this
    platform: stdcall (WinDLL) for the Windows DLLs, the C convention (CDLL)
    elsewhere, keeping the errno / GetLastError() of each call."""
    if sys.platform == "win32":
        return ctypes.WinDLL(path, use_last_error=True)
    return ctypes.CDLL(path, use_errno=True)


def bind(lib):
    """Sets the prototype of every export on the loaded library `lib`;
    raises AttributeError naming an export it lacks. The walk of a
    category's children also gets `walk_category_info` and
    `walk_item_info`: the same exports with the result type alone, which
    ctypes calls without converting the arguments (about 0.2 us a call
    less); their callers pass a c_uint32, an int below 2^31 and a byref()
    of the record, the very arguments of the prototype."""
    for name, restype, argtypes in PROTOTYPES:
        f = getattr(lib, name)
        f.restype = restype
        f.argtypes = argtypes
    for name in ("get_category_info", "get_item_info"):
        f = lib[name]  # a function object of its own, without argtypes
        f.restype = NodeId
        setattr(lib, name.replace("get_", "walk_"), f)
    return lib


def find_library():
    """The library, loaded and bound; OSError naming every place tried."""
    tried = []
    for path in candidates():
        if os.path.sep in path and not os.path.exists(path):
            tried.append(path + " (no such file)")
            continue
        try:
            return path, bind(load_library(path))
        except OSError as e:
            tried.append("%s (%s)" % (path, e))
    raise OSError("the taskhistory library was not found; set %s to its file. Tried: %s" %
                  (ENV_LIBRARY, "; ".join(tried)))


def last_reason():
    """The reason the platform gave for the last failed call, or 0: on
    Windows GetLastError() (the DLL's C runtime, msvcrt.dll, keeps an errno
    of its own that ctypes does not see), elsewhere errno."""
    if sys.platform == "win32":
        return ctypes.get_last_error()
    return ctypes.get_errno()


def reason_text(reason):
    """The platform's words for a reason of last_reason()."""
    if sys.platform == "win32":
        return ctypes.FormatError(reason).strip()
    return os.strerror(reason)


def clear_reason():
    ctypes.set_errno(0)
    if sys.platform == "win32":
        ctypes.set_last_error(0)
