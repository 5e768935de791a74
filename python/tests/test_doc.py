"""doc/python.md runs as written: the tour's blocks one after the other,
and the recycle script over a history with finished downloads of known
dates."""
import os
import re
import subprocess
import sys

import taskhistory

HERE = os.path.dirname(os.path.abspath(__file__))
DOC = os.path.join(os.path.dirname(os.path.dirname(HERE)), "doc", "python.md")


def blocks(section):
    text = open(DOC, encoding="utf-8").read()
    body = text.split("\n## " + section + "\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", body, re.S)


def run(script, folder, *args):
    path = folder / "script.py"
    path.write_text(script, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    return subprocess.run([sys.executable, str(path)] + list(args), cwd=str(folder), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)


def test_the_tour_runs(folder):
    tour = blocks("The five-minute tour")
    assert len(tour) == 3
    p = run("\n".join(tour), folder)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[:3] == ["-4 True", "['downloading', 'download', 'recycle']", "\u8f6f\u4ef6"]
    assert "0 False" in lines and "1 1" in lines
    assert "https://example.org/setup.exe 15728640 1" in lines
    assert "['movie', 'music', 'game', 'software']" in lines and "-1 INVALID move_category" in lines
    with taskhistory.open(folder / "history.dat") as h:
        assert [i.text2 for i in h.category("download", "software").items] == ["setup.exe"]
        assert [c.key for c in h.category("recycle").categories] == []


def uid(day, n):
    return day.replace("-", "")[2:] + "120000000" + "%05d" % n


def test_the_recycle_script(folder):
    (script,) = blocks("A script: old finished downloads to the recycle bin")
    path = folder / "h.dat"
    with taskhistory.open(path, save=True) as h:
        software, game = h.category("download", "software"), h.category("download", "game")
        for parent, day, name in [(software, "2026-11-30", "old-1"), (game, "2026-10-02", "old-2"),
                                  (software, "2026-12-01", "new-1"), (game, "2026-12-24", "new-2"),
                                  (h.category("downloading"), "2026-01-01", "running")]:
            parent.add_item(text1=name, uid=uid(day, 1))
        h.category("download").add_item(text1="no date", uid="from-another-host")
        software.add_item(text1="at midnight", uid="26120100000000000002")
    p = run(script, folder, str(path), "2026-12-01")
    assert p.returncode == 0, p.stderr
    assert p.stdout == "moved 2 finished downloads added before 2026-12-01 to recycle\n"
    with taskhistory.open(path) as h:
        assert sorted(i.text1 for i in h.category("recycle").items) == ["old-1", "old-2"]
        assert [i.text1 for i in h.category("download", "software").items] == ["new-1",
                                                                             "at midnight"]
        assert [i.text1 for i in h.category("downloading").items] == ["running"]
        assert [i.text1 for i in h.category("download").items] == ["no date"]
    p = run(script, folder, str(folder / "missing.dat"), "2026-12-01")
    assert p.returncode != 0 and "NotLoadedError" in p.stderr
