"""Where the module finds the library: TASKHISTORY_LIBRARY (a file or a
folder), its own folder, where cmake --install put it (_installed.py), and
last the system's loader; each run in a fresh interpreter."""
import os
import shutil
import subprocess
import sys

PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "taskhistory")
BUILT = os.environ["TASKHISTORY_LIBRARY"]
NAME = "libtaskhistory.so"


def found(package_parent, library=None):
    """(exit status, what library_path() gives or the error) of a fresh
    interpreter that imports the package from `package_parent`."""
    env = {k: v for k, v in os.environ.items() if k != "TASKHISTORY_LIBRARY"}
    env["PYTHONPATH"] = str(package_parent)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if library is not None:
        env["TASKHISTORY_LIBRARY"] = str(library)
    p = subprocess.run([sys.executable, "-c", "import taskhistory as t\ntry:\n"
                        " print(t.library_path(), t.version())\nexcept OSError as e:\n"
                        " print(e)\n raise SystemExit(3)"], env=env,
                       stdout=subprocess.PIPE, universal_newlines=True)
    return p.returncode, p.stdout.strip()


def package_copy(tmp_path, with_library=False, installed=None):
    parent = tmp_path / "site"
    shutil.copytree(PACKAGE, parent / "taskhistory",
                    ignore=shutil.ignore_patterns("__pycache__", "_installed.py"))
    if with_library:
        shutil.copy(BUILT, parent / "taskhistory" / NAME)
    if installed is not None:
        (parent / "taskhistory" / "_installed.py").write_text('LIBRARY = "%s"\n' % installed)
    return parent


def test_the_environment_names_the_file_or_its_folder(tmp_path):
    site = package_copy(tmp_path, with_library=True)
    lib = tmp_path / "elsewhere" / NAME
    lib.parent.mkdir()
    shutil.copy(BUILT, lib)
    for given in (lib, lib.parent):
        assert found(site, given) == (0, "%s (2, 5, 148)" % lib)
    code, text = found(site, tmp_path / "missing" / NAME)
    assert code == 3 and "TASKHISTORY_LIBRARY" in text and "missing" in text


def test_next_to_the_package(tmp_path):
    site = package_copy(tmp_path, with_library=True)
    assert found(site) == (0, "%s (2, 5, 148)" % (site / "taskhistory" / NAME))


def test_where_the_install_put_it(tmp_path):
    lib = tmp_path / "lib" / NAME
    lib.parent.mkdir()
    shutil.copy(BUILT, lib)
    site = package_copy(tmp_path, installed="../../lib/" + NAME)
    assert found(site) == (0, "%s (2, 5, 148)" % lib)


def test_nowhere_names_every_place_tried(tmp_path):
    site = package_copy(tmp_path, installed="../../lib/" + NAME)
    code, text = found(site)
    if code == 0:  # the system's loader has one installed
        assert text.endswith("(2, 5, 148)") and not text.startswith(str(tmp_path))
        return
    assert code == 3
    assert str(site / "taskhistory" / NAME) in text and str(tmp_path / "lib" / NAME) in text
