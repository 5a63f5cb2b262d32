# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""README.md's own commands, where they can run here: the scripts and files it names
exist, roslaunch takes every launch file as the README gives it, with the arguments it
gives, and lists no argument as required; the rosdep line for Debian 12 skips exactly
the keys that Debian's ROS does not ship, and the packages installed in their place are
the install script's."""
import os
import re
import shlex
import shutil
import subprocess

import catkin_pkg.package
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = open(os.path.join(REPO, "README.md")).read()
ROS_PYTHON = "/usr/bin/python3"
DEBIAN_ROS = pytest.mark.skipif(not os.path.exists("/usr/share/roscpp/package.xml"),
                                reason="ROS is not Debian's here")


def code_lines():
    """The README's command lines: its indented code blocks, without their comments."""
    out = []
    for line in README.splitlines():
        if line.startswith("    ") and line.strip():
            out.append(line.split(" #")[0].strip())
    return out


def commands(program):
    """Every command line of `program` (also after `&&`), as argv."""
    found = []
    for line in code_lines():
        for part in line.split("&&"):
            argv = shlex.split(part)
            if argv and argv[0] == program:
                found.append(argv)
    return found


def launch_files():
    """Launch files by the name that roslaunch is given: in commands and in the table of launch files."""
    names = {argv[2] for argv in commands("roslaunch") if argv[1] == "cellwork"}
    table = README.split("## Launch files", 1)[1].split("\n## ", 1)[0]
    for row in table.splitlines():
        if row.startswith("| `"):
            names |= set(re.findall(r"`([\w/]+\.launch)`", row.split("|")[1]))
    return sorted(names)


def roslaunch(*args):
    return subprocess.run([ROS_PYTHON, shutil.which("roslaunch") or "/usr/bin/roslaunch"] + list(args),
                          capture_output=True, text=True, timeout=120)


def on_ros_package_path():
    return subprocess.run(["rospack", "find", "cellwork"], capture_output=True).returncode == 0


needs_cellwork = pytest.mark.skipif(shutil.which("rospack") is None or not on_ros_package_path(),
                                    reason="cellwork is not on ROS_PACKAGE_PATH (source the workspace's setup.bash)")


def test_the_scripts_and_files_it_names_exist():
    named = set(re.findall(r"\]\(((?!https?:|#)[^)]+)\)", README))
    named |= {argv[1] for argv in commands("bash")}
    named |= set(re.findall(r"`((?:scripts|config|launch|doc|test|src)/[\w./@-]+)`", README))
    missing = [path for path in sorted(named) if not os.path.exists(os.path.join(REPO, path.rstrip("/")))]
    assert missing == []


@needs_cellwork
@pytest.mark.parametrize("name", launch_files())
def test_roslaunch_takes_each_launch_file_as_named_and_requires_no_argument(name):
    out = roslaunch("--ros-args", "cellwork", name)
    assert out.returncode == 0, out.stdout + out.stderr
    # roslaunch lists an argument whose default is empty as required.
    assert "Required Arguments" not in out.stdout, out.stdout


@needs_cellwork
def test_the_arguments_of_its_roslaunch_commands_are_the_files_own():
    argvs = [argv for argv in commands("roslaunch") if argv[1] == "cellwork"]
    assert argvs
    for argv in argvs:
        listed = roslaunch("--ros-args", "cellwork", argv[2]).stdout
        known = set(re.findall(r"^  (\w+)(?: \(default|:)", listed, re.M))
        given = {arg.split(":=")[0] for arg in argv[3:]}
        assert given <= known, "%s: %s" % (" ".join(argv), sorted(given - known))


def skip_keys():
    lines = [argv for argv in commands("rosdep") if "--skip-keys" in argv]
    assert len(lines) == 1, lines
    argv = lines[0]
    return argv, set(argv[argv.index("--skip-keys") + 1].split())


def manifest_keys():
    package = catkin_pkg.package.parse_package(REPO)
    groups = [package.buildtool_depends, package.build_depends, package.build_export_depends,
              package.exec_depends, package.test_depends, package.doc_depends]
    return {dep.name for group in groups for dep in group}


@DEBIAN_ROS
def test_the_rosdep_line_for_debian_skips_the_keys_debian_does_not_ship_as_ros_packages():
    # Debian installs a ROS package's manifest under /usr/share/<name>; rosdep finds no
    # definition for the keys that are not among them.
    unshipped = {key for key in manifest_keys() if not os.path.exists("/usr/share/%s/package.xml" % key)}
    assert skip_keys()[1] == unshipped


def install_deps_listing():
    out = subprocess.run(["bash", os.path.join(REPO, "scripts", "install_deps.sh"), "--list"],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return {key: packages.split() for key, _, packages in (line.partition(":") for line in out.stdout.splitlines())}


def test_the_skipped_keys_packages_are_the_install_scripts():
    listing = install_deps_listing()
    instead = [argv for argv in commands("sudo") if argv[1:3] == ["apt-get", "install"]]
    assert len(instead) == 1, instead
    assert set(instead[0][3:]) == {p for key in skip_keys()[1] for p in listing[key]}


@pytest.mark.skipif(shutil.which("rosdep") is None, reason="rosdep is not installed")
def test_rosdep_resolves_every_key_it_does_not_skip():
    argv, _ = skip_keys()
    simulated = [a.replace("src", REPO) if a == "src" else a for a in argv] + ["--simulate"]
    out = subprocess.run(simulated, capture_output=True, text=True, timeout=300)
    if "rosdep init" in out.stderr or "rosdep update" in out.stderr:
        pytest.skip("rosdep has no database here: %s" % out.stderr.strip().splitlines()[-1])
    assert out.returncode == 0, out.stdout + out.stderr


@DEBIAN_ROS
@needs_cellwork
@pytest.mark.skipif(shutil.which("roswtf") is None, reason="roswtf is not installed")
def test_roswtf_in_the_package_folder_fails_as_documented_and_runs_the_way_the_readme_gives():
    given = re.findall(r"`(ROS_ROOT=\S+) roswtf`", README)
    assert len(given) == 1, given
    # No master: the static checks alone, and nothing of another master's graph.
    env = dict(os.environ, ROS_MASTER_URI="http://127.0.0.1:1")
    env.pop("ROS_ROOT", None)
    as_is = subprocess.run([ROS_PYTHON, shutil.which("roswtf")], cwd=REPO, env=env, capture_output=True,
                           text=True, timeout=300)
    assert "KeyError: 'ROS_ROOT'" in as_is.stderr, as_is.stdout + as_is.stderr
    key, _, value = given[0].partition("=")
    env[key] = value
    around = subprocess.run([ROS_PYTHON, shutil.which("roswtf")], cwd=REPO, env=env, capture_output=True,
                            text=True, timeout=300)
    assert around.returncode == 0 and "Traceback" not in around.stderr, around.stdout + around.stderr
    assert "Package: cellwork" in around.stdout and "Static checks summary" in around.stdout, around.stdout
