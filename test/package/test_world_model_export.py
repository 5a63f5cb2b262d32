# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The exported world model as a user's package takes it: world_model_user (beside
this file) in a fresh workspace on top of cellwork's devel space, and on top of
its install space, includes <cellwork/datalink/...>, links cellwork_datalink,
builds the reference cell and runs the integrity checks."""
import os
import re
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
DEVEL = os.environ.get("CELLWORK_DEVEL", os.path.join(REPO, ".build", "ws", "devel"))
# The build folder of that devel space, as CMake gives it to the test command: the
# workspace's with catkin_make, the package's own with catkin build. Without
# CELLWORK_DEVEL both are those of scripts/build.sh's workspace.
BUILD = os.environ.get("CELLWORK_BUILD")
if BUILD is None and "CELLWORK_DEVEL" not in os.environ:
    BUILD = os.path.join(REPO, ".build", "ws", "build")
# A workspace's own environment, which setup.bash would otherwise extend.
WORKSPACE_VARIABLES = ("CMAKE_PREFIX_PATH", "LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "PYTHONPATH", "ROS_PACKAGE_PATH",
                       "ROSLISP_PACKAGE_DIRECTORIES")
EXPECTED = [
    "last link panda_link7, joints 7",
    "INFO ros.cellwork:  TEST CASE SUCCESSFUL. ROBOT FPE HAS 7 JOINTS ",
    "INFO ros.cellwork:  TEST CASE SUCCESSFUL. WORLD CONTAINS TWO OBJECTS ",
    "INFO ros.cellwork:  TEST CASE SUCCESSFUL. ROBOT FPE HAS 7 JOINTS ",
    "INFO ros.cellwork:  TEST CASE SUCCESSFUL. WORLD CONTAINS TWO OBJECTS ",
    "ERROR ros.cellwork: ERROR IN POINTER WORLD HUMANSPACE AGGREGATION",
]


def in_workspace(setup, command, cwd):
    env = {k: v for k, v in os.environ.items() if k not in WORKSPACE_VARIABLES}
    env.update({"ROSCONSOLE_FORMAT": "${severity} ${logger}: ${message}", "ROSCONSOLE_STDOUT_LINE_BUFFERED": "1",
                "NO_COLOR": "1"})
    script = 'set +u; source "%s"; set -u; %s' % (setup, command)
    return subprocess.run(["bash", "-c", script], cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


def build_cache():
    """The CMake cache of cellwork's build: its variables by name."""
    assert BUILD is not None, \
        "CELLWORK_DEVEL=%s is set, but not CELLWORK_BUILD, the build folder of that devel space" % DEVEL
    values = {}
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            match = re.match(r"^([A-Za-z_][A-Za-z0-9_]*):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                values[match.group(1)] = match.group(2).strip()
    return values


def underlay_flags():
    """The compiler and linker flags cellwork was built with: a sanitizer build's library needs them in its users."""
    cache = build_cache()
    flags = {name: cache.get(name, "") for name in ("CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS")}
    return " ".join("'-D%s=%s'" % item for item in sorted(flags.items()) if item[1])


def install_space():
    """cellwork's install space (the build's CMAKE_INSTALL_PREFIX), installed from its existing build."""
    out = subprocess.run(["cmake", "--build", BUILD, "--target", "install"],
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stdout[-4000:] + out.stderr[-4000:]
    return build_cache()["CMAKE_INSTALL_PREFIX"]


@pytest.mark.parametrize("space", ["devel", "install"])
def test_a_user_package_builds_and_checks_the_reference_cell(tmp_path, space):
    underlay = DEVEL if space == "devel" else install_space()
    ws = tmp_path / "ws"
    shutil.copytree(os.path.join(HERE, "world_model_user"), ws / "src" / "world_model_user")
    built = in_workspace(os.path.join(underlay, "setup.bash"),
                         "catkin_make -DPYTHON_EXECUTABLE=/usr/bin/python3 " + underlay_flags(), ws)
    assert built.returncode == 0, built.stdout[-4000:] + built.stderr[-4000:]

    ran = in_workspace(str(ws / "devel" / "setup.bash"), "rosrun world_model_user world_check 2>&1", ws)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert [re.sub(r"\x1b\[[0-9;]*m", "", line).lstrip() for line in ran.stdout.splitlines()] == EXPECTED
    # The library comes from the underlay, not from a copy in the user's workspace.
    lib = in_workspace(str(ws / "devel" / "setup.bash"),
                       "ldd devel/lib/world_model_user/world_check | grep libcellwork_datalink", ws)
    assert os.path.join(underlay, "lib", "libcellwork_datalink.so") in lib.stdout, lib.stdout
