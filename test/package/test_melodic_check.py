# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""scripts/melodic_check.py on a small build: MoveIt's include folder swapped for
other header trees, the build's flags kept, and every error or warning of the
package's code failing the check with its file and version."""
import json
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(REPO, "scripts")
sys.path.insert(0, SCRIPTS)
import melodic_check  # noqa: E402

TREES = ["/m10/include", "/m10/deps"]


@pytest.mark.parametrize("args, expected", [
    (["g++", "-Ia", "-isystem", "/opt/moveit/include", "-Ib", "-o", "x.o", "-c", "x.cpp"],
     ["g++", "-Ia", "-isystem", "/m10/include", "-isystem", "/m10/deps", "-Ib", "x.cpp"]),
    (["g++", "-I/opt/moveit/include", "-DX=1", "x.cpp"],
     ["g++", "-I", "/m10/include", "-I", "/m10/deps", "-DX=1", "x.cpp"]),
    # A folder named relative to the command's directory, and twice: the trees go in once.
    (["g++", "-I", "../../opt/moveit/include/", "-isystem", "/opt/moveit/include", "x.cpp"],
     ["g++", "-I", "/m10/include", "-I", "/m10/deps", "x.cpp"]),
    (["g++", "-MD", "-MT", "x.o", "-MF", "x.o.d", "-isystem/opt/moveit/include", "-isystem/opt/moveit/include/ruckig",
      "x.cpp"],
     ["g++", "-isystem", "/m10/include", "-isystem", "/m10/deps", "-isystem/opt/moveit/include/ruckig", "x.cpp"]),
])
def test_swap_replaces_only_moveits_folder(args, expected):
    swapped = melodic_check.swap_moveit(args, "/usr/lib", ["/opt/moveit/include"], TREES)
    assert swapped == expected + ["-fsyntax-only", "-Werror"]


def test_a_command_without_moveits_folder_is_not_swapped():
    assert melodic_check.swap_moveit(["g++", "-I/opt/moveit", "x.cpp"], "/", ["/opt/moveit/include"], TREES) is None


# The installed MoveIt's header and two trees: one with its API, one without.
MOVEIT_HEADER = "inline int moveit_call(int a, int b) { return a + b; }\n"
OLD_HEADER = "inline int moveit_call(int a) { return a; }\n"
USES = "#include <moveit/api.h>\nint main() { return moveit_call(1, 2); }\n"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def build(tmp_path, sources, include_option="-isystem"):
    """A package's build against an installed MoveIt as CMake leaves it: the
    compile commands and a dependency file beside each object. sources maps a
    package path to its text; a source that includes <moveit/...> depends on it."""
    root = str(tmp_path)
    installed = os.path.join(root, "installed", "include")
    write(os.path.join(installed, "moveit", "api.h"), MOVEIT_HEADER)
    package = os.path.join(root, "ws", "src", "pkg")
    directory = os.path.join(root, "ws", "build")
    entries = []
    for name, text in sources.items():
        source = os.path.join(package, name)
        write(source, text)
        output = "CMakeFiles/prog.dir/%s.o" % name
        headers = [os.path.join(installed, "moveit", "api.h")] if "<moveit/" in text else []
        write(os.path.join(directory, output + ".d"), "%s: %s \\\n %s\n" % (output, source, " ".join(headers)))
        entries.append({"directory": directory, "file": source,
                        "command": "g++ -std=c++14 -Wall -Wextra %s %s -o %s -c %s"
                                   % (include_option, installed, output, source)})
    commands = os.path.join(directory, "compile_commands.json")
    write(commands, json.dumps(entries))
    return commands, package, installed


def tree(tmp_path, version, header):
    include = os.path.join(str(tmp_path), "moveit-" + version, "include")
    # The tree's headers find the packages it lacks in the folder beside it.
    write(os.path.join(include, "moveit", "api.h"), "#include <msgs/codes.h>\n" + header)
    write(os.path.join(str(tmp_path), "deps", "msgs", "codes.h"), "#define CODES 1\n")
    return "%s=%s:%s" % (version, include, os.path.join(str(tmp_path), "deps"))


OLD = ("1.0.1", "src/uses.cpp")
NEW = ("1.0.11", "src/uses.cpp")
WARNING_INSIDE = MOVEIT_HEADER + "inline int other(int unused) { return 0; }\n"
CASES = [
    ("both trees compile", {"src/uses.cpp": USES}, "-isystem", MOVEIT_HEADER, []),
    ("a call the older MoveIt lacks", {"src/uses.cpp": USES}, "-isystem", OLD_HEADER, [OLD]),
    ("a warning in the package's code", {"src/uses.cpp": USES.replace("{", "{ int unused;", 1)}, "-isystem",
     MOVEIT_HEADER, [NEW, OLD]),
    # -Wunused-parameter inside MoveIt's header: MoveIt's, where the build has it as a system folder.
    ("a warning inside MoveIt's header, system folder", {"src/uses.cpp": USES}, "-isystem", WARNING_INSIDE, []),
    ("a warning inside MoveIt's header, plain folder", {"src/uses.cpp": USES}, "-I", WARNING_INSIDE, [OLD]),
    # Its dependency file lists no MoveIt header: the same on every MoveIt, so not compiled again.
    ("a source without MoveIt", {"src/uses.cpp": USES, "src/plain.cpp": "int main() { return x; }\n"}, "-isystem",
     MOVEIT_HEADER, []),
]


@pytest.mark.parametrize("case, sources, include_option, old_tree, failed", CASES, ids=[c[0] for c in CASES])
def test_check(tmp_path, capsys, case, sources, include_option, old_tree, failed):
    commands, package, installed = build(tmp_path, sources, include_option)
    junit = os.path.join(str(tmp_path), "results.xml")
    status = melodic_check.main(["--compile-commands", commands, "--package", package, "--moveit-include", installed,
                                 "--tree", tree(tmp_path, "1.0.11", MOVEIT_HEADER), "--tree",
                                 tree(tmp_path, "1.0.1", old_tree), "--jobs", "2", "--junit", junit])
    out = capsys.readouterr().out
    assert status == (1 if failed else 0), out
    for version, name in [OLD, NEW]:
        if (version, name) in failed:
            assert "MoveIt %s: %s: failed\n" % (version, name) in out
            assert "MoveIt %s: 1 sources, failed: %s\n" % (version, name) in out
        else:
            assert "MoveIt %s: 1 sources, no error, no warning\n" % version in out
    results = ElementTree.parse(junit).getroot()
    assert [(c.get("classname"), c.get("name"), c.find("failure") is not None) for c in results] == [
        ("moveit-" + version, name, (version, name) in failed) for version, name in [NEW, OLD]]


def test_a_source_without_a_dependency_file_is_compiled(tmp_path, capsys):
    commands, package, installed = build(tmp_path, {"src/uses.cpp": USES, "src/plain.cpp": "int main() { return x; }\n"})
    os.remove(os.path.join(os.path.dirname(commands), "CMakeFiles/prog.dir/src/plain.cpp.o.d"))
    status = melodic_check.main(["--compile-commands", commands, "--package", package, "--moveit-include", installed,
                                 "--tree", tree(tmp_path, "1.0.11", MOVEIT_HEADER)])
    assert status == 1
    assert "MoveIt 1.0.11: src/plain.cpp: failed" in capsys.readouterr().out


@pytest.mark.parametrize("case", ["no compile commands", "built without MoveIt"])
def test_a_build_the_check_cannot_use_fails_it(tmp_path, capsys, case):
    commands, package, installed = build(tmp_path, {"src/uses.cpp": USES})
    if case == "no compile commands":
        os.remove(commands)
    else:
        installed = os.path.join(str(tmp_path), "elsewhere")
    junit = os.path.join(str(tmp_path), "results.xml")
    status = melodic_check.main(["--compile-commands", commands, "--package", package, "--moveit-include", installed,
                                 "--tree", tree(tmp_path, "1.0.11", MOVEIT_HEADER), "--junit", junit])
    assert status == 1
    assert capsys.readouterr().out.startswith("MoveIt 1.0 compile check: ")
    assert [c.find("failure") is not None for c in ElementTree.parse(junit).getroot()] == [True]


@pytest.mark.parametrize("named, status, line, recorded", [
    # Nothing beside the clone: one line, and the results show the skip.
    (False, 0, "== MoveIt 1.0 compile check skipped: no MoveIt 1.0 headers ({shared} not found; "
               "CELLWORK_MOVEIT_1_0 names the folder)\n", ("skipped", "1")),
    (True, 1, "MoveIt 1.0 compile check: CELLWORK_MOVEIT_1_0={shared} is not a folder\n", ("failures", "1")),
], ids=["default folder missing", "named folder missing"])
def test_missing_headers(tmp_path, named, status, line, recorded):
    # A clone of the scripts at tmp/clone, with no shared/ beside it.
    clone = tmp_path / "clone"
    shutil.copytree(SCRIPTS, str(clone / "scripts"))
    shared = str(tmp_path / "shared" / "moveit-1.0")
    junit = str(tmp_path / "results.xml")
    env = dict(os.environ, CELLWORK_JUNIT=junit)
    env.pop("CELLWORK_MOVEIT_1_0", None)
    if named:
        env["CELLWORK_MOVEIT_1_0"] = shared
    run = subprocess.run(["bash", str(clone / "scripts" / "melodic_check.sh")], capture_output=True, text=True, env=env)
    # A phase line ends with its time stamp (scripts/progress.sh).
    shown = re.sub(r" \[\+[0-9]+ s [0-9:]{8}\]$", "", run.stdout.rstrip("\n")) + "\n"
    assert (run.returncode, shown) == (status, line.format(shared=shared)), run.stderr
    assert ElementTree.parse(junit).getroot().get(recorded[0]) == recorded[1]


def run_check(tmp_path, commands, package, installed, old_tree, extra=()):
    return melodic_check.main(["--compile-commands", commands, "--package", package, "--moveit-include", installed,
                               "--tree", tree(tmp_path, "1.0.11", MOVEIT_HEADER), "--tree",
                               tree(tmp_path, "1.0.1", old_tree), "--cache", str(tmp_path / "cache")] + list(extra))


# (case, the older tree, what changes before the second run, the compiles of the second run)
RERUNS = [
    ("unchanged and clean: not compiled again", MOVEIT_HEADER, lambda tmp_path, package: None, []),
    ("the source changed: compiled again", MOVEIT_HEADER,
     lambda tmp_path, package: write(os.path.join(package, "src/uses.cpp"), USES + "\n"), [NEW, OLD]),
    ("one tree's header changed: that tree's compile again", MOVEIT_HEADER,
     lambda tmp_path, package: write(str(tmp_path / "moveit-1.0.1/include/moveit/extra.h"), "\n"), [OLD]),
    ("a failed compile: compiled again", OLD_HEADER, lambda tmp_path, package: None, [OLD]),
]


@pytest.mark.parametrize("case, old_tree, change, again", RERUNS, ids=[c[0] for c in RERUNS])
def test_a_rerun_compiles_what_changed_and_what_failed(tmp_path, capsys, case, old_tree, change, again):
    commands, package, installed = build(tmp_path, {"src/uses.cpp": USES})
    run_check(tmp_path, commands, package, installed, old_tree)
    change(tmp_path, package)
    capsys.readouterr()
    status = run_check(tmp_path, commands, package, installed, old_tree)
    out = capsys.readouterr().out
    assert sorted(re.findall(r"\] MoveIt ([0-9.]+): (\S+): ", out)) == sorted(again), out
    assert status == (1 if old_tree == OLD_HEADER else 0), out


def test_changed_since_leaves_out_what_the_change_does_not_touch(tmp_path, capsys):
    commands, package, installed = build(tmp_path, {"src/uses.cpp": USES})
    git = ["git", "-C", package, "-c", "user.name=t", "-c", "user.email=t@t"]
    for args in (["init", "-q", "-b", "main"], ["add", "."], ["commit", "-q", "-m", "base"]):
        subprocess.run(git + args, check=True, stdout=subprocess.DEVNULL)
    since = ["--changed-since", "main", "--repo", package]
    assert run_check(tmp_path, commands, package, installed, OLD_HEADER, since) == 0
    out = capsys.readouterr().out
    assert "melodic check: 2 compiles, 0 to run on" in out and "(2 unchanged since main's merge base" in out, out
    assert "MoveIt 1.0.1: 0 sources, 2 unchanged" not in out and "MoveIt 1.0.1: 0 sources, 1 unchanged, " in out
    write(os.path.join(package, "src/uses.cpp"), USES + "\n")
    assert run_check(tmp_path, commands, package, installed, OLD_HEADER, since) == 1
    assert "MoveIt 1.0.1: src/uses.cpp: failed" in capsys.readouterr().out
