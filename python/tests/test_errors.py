"""Every negative result as an exception with its name, its number, the
export and the reason the platform gave."""
import ctypes
import errno

import pytest

import taskhistory
from taskhistory import (CategoryInfo, InvalidError, ItemInfo, NoStoreError, NotLoadedError,
                         NotWrittenError, RecordCheckError)


def failing_calls(h):
    """(what, call, exception, export, code): a failure of each export that
    can fail, reached through the module."""
    root = h.root
    item = h.category("downloading").add_item(text1="x")
    gone = root.add_category(key="gone")
    gone.delete()
    return [
        ("add below an item", lambda: h._category_by_id(item.id), InvalidError,
         "get_category_info", -1),
        ("add to a deleted category", lambda: gone.add_item(text1="y"), InvalidError,
         "add_item_to_category", -1),
        ("add a category to a deleted one", lambda: gone.add_category(key="y"), InvalidError,
         "add_category_to_category", -1),
        ("update a deleted category", lambda: gone.update(flag=1), InvalidError,
         "update_category_info", -1),
        ("update an item deleted", lambda: (item.delete(), item.update(value1=1)), InvalidError,
         "update_item_info", -1),
        ("delete the root", lambda: root.delete(), InvalidError, "delete_category", -1),
        ("move the root", lambda: root.move(h.category("download")), InvalidError,
         "move_category", -1),
        ("move into a deleted category", lambda: h.category("recycle").move(gone), InvalidError,
         "move_category", -1),
        ("reorder with a stranger", lambda: root.reorder([gone, root.categories[0]],
                                                         kind="category"), InvalidError,
         "adjust_sub_order", -1),
        ("check a deleted node", lambda: gone.check(), RecordCheckError, "verify_data", -23),
    ]


def test_each_failure_names_its_export_and_code(history):
    for what, call, cls, export, code in failing_calls(history):
        with pytest.raises(cls) as got:
            call()
        e = got.value
        assert (e.function, e.code) == (export, code), what
        assert e.name == taskhistory.RESULT_NAMES.get(code, e.name), what
        assert ("%s gave %d" % (export, code)) in str(e), what


def test_names_of_the_header_codes():
    assert {code: taskhistory._BY_CODE[code].__name__ for code in range(-5, 0)} == {
        -1: "InvalidError", -2: "NoMemoryError", -3: "NotWrittenError", -4: "NotLoadedError",
        -5: "NoStoreError"}
    assert all(issubclass(c, taskhistory.TaskHistoryError) for c in taskhistory._BY_CODE.values())


def test_flush_that_writes_nothing_carries_the_reason(folder):
    h = taskhistory.open(folder / "no-such-folder" / "h.dat")
    try:
        assert h.loaded.default_tree
        with pytest.raises(NotWrittenError) as got:
            h.flush()
        assert got.value.code == -3 and got.value.name == "NOT_WRITTEN"
        assert got.value.reason == errno.ENOENT
        assert "reason %d: " % errno.ENOENT in str(got.value)
    finally:
        h.close()


def test_must_load(folder):
    with pytest.raises(NotLoadedError) as got:
        taskhistory.open(folder / "missing.dat", must_load=True)
    assert got.value.code == -4 and got.value.function == "init"
    assert taskhistory.library().get_root_info(None) == 0  # closed again
    with taskhistory.open(folder / "missing.dat") as h:  # and the next open works
        assert h.loaded.default_tree


def test_no_store_from_the_library(history):
    taskhistory.library().uninit()  # behind the module's back
    with pytest.raises(NoStoreError) as got:
        history.create_default_content()
    assert (got.value.function, got.value.code) == ("create_default_content", -5)
    with pytest.raises(NoStoreError) as got:
        history.root
    assert (got.value.function, got.value.code) == ("get_root_info", -1)


def test_closed_history_refuses_calls(folder):
    h = taskhistory.open(folder / "h.dat")
    root = h.root
    h.close()
    h.close()  # a second close does nothing
    for call in (h.flush, lambda: root.add_item(text1="x"), lambda: h.root):
        with pytest.raises(NoStoreError):
            call()


@pytest.mark.parametrize("cls,field,length,code,name", [
    (CategoryInfo, "uid_len", 21, -2, "uid_len > 20"),
    (CategoryInfo, "name_len", 257, -3, "name_len > 256"),
    (CategoryInfo, "key_len", 257, -5, "key_len > 256"),
    (ItemInfo, "text1_len", 1025, -8, "text1_len > 1024"),
    (ItemInfo, "text3_len", 8193, -10, "text3_len > 8192"),
    (ItemInfo, "code2_len", 21, -19, "code2_len > 20"),
])
def test_verify_fixed_records(history, cls, field, length, code, name):
    rec = cls()
    history.verify(rec)
    setattr(rec, field, length)
    with pytest.raises(RecordCheckError) as got:
        history.verify(rec)
    assert (got.value.code, got.value.name) == (code, name)


def test_values_that_do_not_fit_add_nothing(history):
    cat = history.category("downloading")
    for fields, error in [({"text1": b"x" * 1025}, ValueError), ({"code1": "c" * 21}, ValueError),
                          ({"value1": -1}, ValueError), ({"value1": 1 << 32}, ValueError),
                          ({"block1": [1, 2]}, ValueError), ({"text1": 5}, TypeError),
                          ({"nosuch": "x"}, TypeError)]:
        with pytest.raises(error):
            cat.add_item(**fields)
    with pytest.raises(ValueError):
        history.root.add_category(name="\u0100")  # GBK has no such character
    assert len(cat.items) == 0 and len(history.root.categories) == 3


def test_reason_is_cleared_before_each_call(history):
    ctypes.set_errno(errno.EACCES)
    gone = history.root.add_category(key="gone")
    gone.delete()
    ctypes.set_errno(errno.EACCES)
    with pytest.raises(InvalidError) as got:
        gone.delete()
    assert got.value.reason != errno.EACCES
