"""The module's tests run over a built library: TASKHISTORY_LIBRARY names
it (the ctest entry sets it to the build's libtaskhistory.so), TASKHIST
the build's taskhist for the comparisons with the tool."""
import os
import shutil
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import taskhistory  # noqa: E402


@pytest.fixture
def folder(tmp_path):
    return tmp_path


@pytest.fixture
def history(tmp_path):
    """A history opened on a path where no file is yet: the default tree."""
    h = taskhistory.open(tmp_path / "h.dat")
    yield h
    h.close()


@pytest.fixture
def taskhist():
    tool = os.environ.get("TASKHIST") or shutil.which("taskhist")
    if not tool:
        pytest.fail("TASKHIST names no taskhist program")
    return tool
