# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""scripts/build_inputs.py: which sources a change since a revision touches, in a
real git repository (the scope of the test command's clang-tidy and MoveIt 1.0
check)."""
import os
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "scripts"))
import build_inputs  # noqa: E402


def git(repo, *args):
    subprocess.run(["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@t"] + list(args), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture
def repo(tmp_path):
    """A repository whose main has src/a.cpp, src/b.cpp, include/a.h and
    CMakeLists.txt, with a branch `work` checked out on it."""
    for name in ("src/a.cpp", "src/b.cpp", "include/a.h", "CMakeLists.txt"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("// %s\n" % name)
    git(tmp_path, "init", "-q", "-b", "main")
    git(tmp_path, "add", ".")
    git(tmp_path, "commit", "-q", "-m", "base")
    git(tmp_path, "checkout", "-q", "-b", "work")
    return tmp_path


# (case, what the branch does, the sources it touches: a.cpp includes a.h, b.cpp nothing; None: all, unknown)
CASES = [
    ("nothing changed", lambda r: None, []),
    ("a source changed, committed", lambda r: ((r / "src/b.cpp").write_text("x"), git(r, "commit", "-qam", "b")),
     ["b.cpp"]),
    ("an included header changed, uncommitted", lambda r: (r / "include/a.h").write_text("x"), ["a.cpp"]),
    ("a new file included, untracked", lambda r: (r / "include/new.h").write_text("x"), ["a.cpp"]),
    ("CMakeLists.txt changed: all", lambda r: (r / "CMakeLists.txt").write_text("x"), ["a.cpp", "b.cpp"]),
]


@pytest.mark.parametrize("case, change, touched", CASES, ids=[c[0] for c in CASES])
def test_a_change_touches_the_sources_that_read_it(repo, case, change, touched):
    change(repo)
    since = build_inputs.Change(str(repo), "main")
    depends = {"a.cpp": [str(repo / "include/a.h"), str(repo / "include/new.h")], "b.cpp": []}
    assert [name for name in ("a.cpp", "b.cpp")
            if since.touches(str(repo / "src" / name), depends[name])] == touched
    # A source whose inputs the build does not know is always in scope.
    assert since.touches(str(repo / "src/b.cpp"), None)


def test_without_the_revision_every_source_is_in_scope(repo):
    since = build_inputs.Change(str(repo), "no-such-branch")
    assert since.everything == "no merge base of HEAD and no-such-branch"
    assert since.touches(str(repo / "src/b.cpp"), [])
