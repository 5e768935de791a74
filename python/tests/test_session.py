"""The session of the C host test (tests/host/host_main.c) through the
module: every export, the default tree, adds, browsing, updates, moves,
reorders, deletes, a save and a reload."""
import pytest

import taskhistory
from taskhistory import InvalidError


def test_before_init_there_is_no_store():
    lib = taskhistory.library()
    assert taskhistory.version() == (2, 5, 148)
    assert lib.get_root_info(None) == 0
    assert lib.create_default_content() == -5


def test_default_tree(history):
    assert history.loaded.code == -4 and history.loaded.default_tree
    assert not history.loaded.from_copy
    root = history.root
    assert (root.name, root.key, root.flag) == ("Quorbit", "quorbit", 1)
    assert (root.sub_category_count, root.item_count) == (3, 0)
    assert [c.key for c in root] == ["downloading", "download", "recycle"]
    assert [c.key for c in root.category("download").categories] == [
        "software", "game", "music", "movie"]
    assert history.category("download", "movie").parent == root.category("download")
    assert root.parent is None


def add_tasks(cat):
    tasks = [cat.add_item(text1="task-%d" % k) for k in (1, 2, 3)]
    for t in tasks:
        assert len(t.uid) == 20 and t.uid.isdigit()
    return tasks


def test_adds_and_updates(history):
    downloading = history.category("downloading")
    tasks = add_tasks(downloading)
    # The node is its record as read; its children are read at each use.
    assert downloading.item_count == 0 and len(downloading.items) == 3
    assert downloading.refresh().item_count == 3
    assert downloading.items[1].text1 == "task-2" and downloading.items[1] == tasks[1]
    assert downloading.items[-1] == tasks[2]
    custom = history.root.add_category(key="custom")
    assert history.root.categories[3] == custom and len(history.root) == 4
    tasks[1].update(text1="task-2-renamed", value1=7, block1=range(1, 8))
    got = downloading.items[1]
    assert (got.text1, got.value1, got.block1) == ("task-2-renamed", 7, (1, 2, 3, 4, 5, 6, 7))
    assert got.uid == tasks[1].uid
    custom.update(flag=7)
    assert history.root.categories[3].flag == 7
    with pytest.raises(IndexError):
        downloading.items[3]


def test_moves_reorders_deletes(history):
    root = history.root
    downloading, download, recycle = root.categories
    movie = download.category("movie")
    tasks = add_tasks(downloading)
    custom = root.add_category(key="custom")
    tasks[0].move(download)
    assert tasks[0].parent == download
    recycle.move(custom)
    assert recycle.parent == custom
    with pytest.raises(InvalidError):
        custom.move(recycle)  # into its own subtree
    with pytest.raises(InvalidError):
        movie.move(tasks[1])  # below an item
    downloading.reorder([tasks[2], tasks[1]])
    assert downloading.items[0].text1 == "task-3"
    cats = download.categories
    download.reorder([movie, cats[2], cats[1], cats[0]])
    assert download.categories[0] == movie
    with pytest.raises(InvalidError):
        download.reorder([movie, movie, cats[1], cats[0]])  # a repeated entry
    tasks[1].check()
    tasks[2].delete()
    with pytest.raises(InvalidError):
        tasks[2].delete()
    custom.delete()
    with pytest.raises(InvalidError):
        recycle.parent


def test_save_and_reload(folder):
    path = folder / "h.dat"
    with taskhistory.open(path, save=True) as h:
        downloading, download, recycle = h.root.categories
        tasks = add_tasks(downloading)
        tasks[1].update(text1="task-2-renamed")
        tasks[0].move(download)
        tasks[2].delete()
        download.reorder(list(reversed(download.categories)))
        recycle.delete()
    assert taskhistory.library().get_root_info(None) == 0  # uninit ran
    with taskhistory.open(path) as h:
        assert h.loaded.code == 0 and not h.loaded.default_tree and not h.loaded.from_copy
        root = h.root
        assert root.sub_category_count == 2
        assert [i.text1 for i in h.category("downloading").items] == ["task-2-renamed"]
        download = h.category("download")
        assert [i.text1 for i in download.items] == ["task-1"]
        assert download.categories[0].key == "movie"
        root.delete_content()
        assert h.root.sub_category_count == 0
        h.create_default_content()
        assert h.root.sub_category_count == 3


def test_a_block_without_save_keeps_the_files(folder):
    path = folder / "h.dat"
    with taskhistory.open(path) as h:
        h.root.add_item(text1="x")
    assert not path.exists()
    with pytest.raises(RuntimeError):
        with taskhistory.open(path, save=True) as h:
            h.root.add_category(key="lost")
            raise RuntimeError("the block fails: nothing is saved")
    assert not path.exists()


def test_one_history_at_a_time(history, folder):
    with pytest.raises(RuntimeError):
        taskhistory.open(folder / "other.dat")


def test_walk_is_preorder_with_key_paths(history):
    software = history.category("download", "software")
    software.add_item(text1="a")
    walked = [(d, n.kind, n.raw("key") if n.kind == "category" else n.text1, keys)
              for d, n, keys in history.walk()]
    assert walked[0] == (0, "category", b"quorbit", ())
    assert (3, "item", "a", (b"download", b"software")) in walked
    assert walked.index((2, "category", b"software", (b"download",))) + 1 == walked.index(
        (3, "item", "a", (b"download", b"software")))
    assert len(walked) == 9
