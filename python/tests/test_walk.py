"""A walk of a category's children: every node it gives keeps the record
it was read with, however long it is held and whatever holds it."""
import collections
import copy
import sys

import pytest

COUNT = 12


@pytest.fixture
def items(history):
    downloading = history.category("downloading")
    for k in range(COUNT):
        downloading.add_item(text1="task-%d" % k, value1=k, text8="end-%d" % k)
    return downloading.items


def every_third(items):
    return [(k, n) for k, n in enumerate(items) if k % 3 == 0]


def side_by_side(items):
    return [(k, n) for k, pair in enumerate(zip(items, items)) for n in pair]


def by_hand(items):
    walk = iter(items)
    taken = [next(walk) for _ in range(5)]
    taken += list(walk)
    return list(enumerate(taken))


def nested(items):
    # Each node of the outer walk is held while a whole inner walk runs.
    return [(k, outer) for k, outer in enumerate(items) if len(list(items)) == COUNT]


# Ways to hold nodes of a walk: each gives (index, node) pairs.
HOLDERS = {
    "a list": lambda items: list(enumerate(items)),
    "every third node": every_third,
    "copies of the nodes": lambda items: [(k, copy.copy(n)) for k, n in enumerate(items)],
    "two walks side by side": side_by_side,
    "nodes taken by hand": by_hand,
    "a walk inside a walk": nested,
}


@pytest.mark.parametrize("holder", list(HOLDERS))
def test_held_nodes_keep_their_records(items, holder):
    held = HOLDERS[holder](items)
    assert len({k for k, _ in held}) == (4 if holder == "every third node" else COUNT)
    for k, node in held:
        assert (node.text1, node.value1, node.text8) == ("task-%d" % k, k, "end-%d" % k)
        assert node.raw("text1") == b"task-%d" % k and type(node.raw("text1")) is bytes
        assert node == items[k] and node.fields() == items[k].fields()


def test_kept_nodes_outlive_changes_to_the_tree(history, items):
    kept = list(items)
    for node in items:
        node.update(text1="renamed")
    assert [n.text1 for n in items] == ["renamed"] * COUNT
    history.category("downloading").delete_content()
    assert len(items) == 0
    assert [n.text1 for n in kept] == ["task-%d" % k for k in range(COUNT)]


def test_walks_of_categories_and_the_tree_keep_their_nodes(history):
    download = history.category("download")
    subs = ["sub-%d" % k for k in range(COUNT)]
    for key in subs:
        download.add_category(key=key, name=key.upper())
    kept = list(download.categories)
    assert [(c.key, c.name) for c in kept[4:]] == [(key, key.upper()) for key in subs]
    walked = [(depth, n.key) for depth, n, _ in list(history.walk())]
    assert walked == ([(0, "quorbit"), (1, "downloading"), (1, "download")] +
                      [(2, key) for key in ["software", "game", "music", "movie"] + subs] +
                      [(1, "recycle")])


def test_a_tracer_that_holds_frames_for_a_while_changes_no_held_node(items):
    # A tracer that holds the locals of the last frames to return, as a
    # debugger holds the frames it shows: when the walk starts, it holds a
    # record buffer and its node, and lets them go soon after.
    recent = collections.deque(maxlen=3)

    def tracer(frame, event, arg):
        if event == "return":
            recent.append(dict(frame.f_locals))
        return tracer

    sys.settrace(tracer)
    try:
        held = list(enumerate(items))
    finally:
        sys.settrace(None)
    assert recent
    assert [(k, n.text1, n.value1) for k, n in held] == [
        (k, "task-%d" % k, k) for k in range(COUNT)]
