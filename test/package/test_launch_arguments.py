# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The launch files' arguments, through roslaunch without a master (--dump-params, --nodes):
each argument a file documents reaches what uses it on the platform the programs are built
for, and one that is unknown or would do nothing there ends roslaunch with a line saying why."""
import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest
import yaml

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROS_PYTHON = "/usr/bin/python3"
PLATFORM = os.environ.get("CELLWORK_PLATFORM", "")
# The user-facing launch files: each checks its arguments against its own list.
CHECKED = ["cell_audit", "pose_mover", "link_reporter", "zone_monitor", "layout_probe", "demo", "sim_cell",
           "diagnostics", "moveit/cell"]

needs_cellwork = pytest.mark.skipif(
    shutil.which("rospack") is None
    or subprocess.run(["rospack", "find", "cellwork"], capture_output=True).returncode != 0
    or PLATFORM not in ("sim", "moveit"),
    reason="cellwork is not on ROS_PACKAGE_PATH (source the workspace's setup.bash)")


def roslaunch(*args):
    return subprocess.run([ROS_PYTHON, shutil.which("roslaunch") or "/usr/bin/roslaunch"] + list(args),
                          capture_output=True, text=True, timeout=120)


def params(*args):
    out = roslaunch("--dump-params", "cellwork", *args)
    assert out.returncode == 0, out.stdout + out.stderr
    return yaml.safe_load(out.stdout)


def refusal(*args):
    """roslaunch's line for an argument the file refuses (it lists the nodes otherwise)."""
    out = roslaunch("--nodes", "cellwork", *args)
    assert out.returncode == 1, out.stdout + out.stderr
    found = re.findall(r"Invalid <arg> tag: (['\"])(.*?)\1\. ", out.stdout + out.stderr)
    assert found, out.stdout + out.stderr
    return found[0][1]


def velocity_scaling(dumped):
    """The motion's velocity scaling as move_group reads it, on the build's platform."""
    if PLATFORM == "sim":
        return [dumped["/move_group/group/velocity_scaling"]]
    return [dumped["/robot_description_planning/default_velocity_scaling_factor"],
            dumped["/robot_description_planning/default_acceleration_scaling_factor"]]


CELLS = [["sim_cell.launch"], ["demo.launch"]] + [
    [program + ".launch", "sim:=true"]
    for program in ("cell_audit", "pose_mover", "link_reporter", "zone_monitor", "layout_probe")]


@needs_cellwork
@pytest.mark.parametrize("argv", CELLS, ids=[argv[0] for argv in CELLS])
def test_velocity_scaling_reaches_move_group(argv):
    default = velocity_scaling(params(*argv))
    assert 0.25 not in default
    assert velocity_scaling(params(*(argv + ["velocity_scaling:=0.25"]))) == [0.25] * len(default)


def declared(name):
    root = ET.parse(os.path.join(REPO, "launch", name + ".launch")).getroot()
    return {arg.get("name") for arg in root.findall("arg") if arg.get("value") is None}


@pytest.mark.parametrize("name", CHECKED)
def test_each_file_checks_arguments_against_exactly_the_ones_it_declares(name):
    text = open(os.path.join(REPO, "launch", name + ".launch")).read()
    listed = re.findall(r"- set\('([^']*)'\.split\(\)\)", text)
    assert len(listed) == 1, listed
    assert set(listed[0].split()) == declared(name)


def unknown(name):
    return "cellwork: %s.launch has no argument %%s (roslaunch --ros-args cellwork %s.launch lists its arguments)" % (
        name, name)


SIM_ONLY = "cellwork: %s is the simulated cell's %s: give sim:=true too"
# (case, argv, the line) on either platform.
REFUSED = [
    ("unknown", ["sim_cell.launch", "velocity_scalng:=0.2"], unknown("sim_cell") % "velocity_scalng"),
    ("unknowns", ["cell_audit.launch", "sim:=true", "zz:=1", "rvis:=true"], unknown("cell_audit") % "rvis zz"),
    ("unknown-in-diagnostics", ["diagnostics.launch", "program:=zone_monitor"], unknown("diagnostics") % "program"),
    ("scaling-zero", ["sim_cell.launch", "velocity_scaling:=0"],
     "cellwork: velocity_scaling:=0: expected a factor in (0, 1], or none"),
    ("scaling-above-one", ["pose_mover.launch", "sim:=true", "velocity_scaling:=1.5"],
     "cellwork: velocity_scaling:=1.5: expected a factor in (0, 1], or none"),
    ("scaling-without-the-cell", ["pose_mover.launch", "velocity_scaling:=0.2"],
     SIM_ONLY % ("velocity_scaling:=0.2", "scaling") + ", or set it on your own move_group"),
    ("platform-without-the-cell", ["zone_monitor.launch", "platform:=gazebo"],
     SIM_ONLY % ("platform:=gazebo", "platform")),
    ("controllers-without-the-cell", ["cell_audit.launch", "controllers:=gazebo"],
     "cellwork: controllers:=gazebo chooses the simulated cell's controllers: give sim:=true too"),
    ("demo-config-without-the-demo", ["demo.launch", "moveit_config:=my_moveit_config"],
     "cellwork: moveit_config:=my_moveit_config is the Panda MoveIt demo's: give moveit:=true too"),
    ("reach-limit-beside-the-panda-demo", ["demo.launch", "moveit:=true", "unreachable:=true"],
     "cellwork: unreachable:=true is the stand-in move_group's reach limit; moveit:=true runs the Panda MoveIt "
     "demo instead"),
    ("scaling-beside-the-panda-demo", ["demo.launch", "moveit:=true", "velocity_scaling:=0.2"],
     "cellwork: velocity_scaling:=0.2 is the simulated cell's scaling; moveit:=true runs the Panda MoveIt demo "
     "instead"),
    ("diagnostics-of-no-program", ["diagnostics.launch", "programs:=pose_mover"],
     "cellwork: programs:=pose_mover: expected one or more of link_reporter, zone_monitor and layout_probe"),
]
# On one platform only: an argument of the other one's.
REFUSED_ON = {
    "sim": [
        ("controllers-on-the-stand-in", ["sim_cell.launch", "controllers:=ros_control"],
         "cellwork: controllers:=ros_control chooses real move_group's controllers; the stand-in move_group moves "
         "the arm itself"),
    ],
    "moveit": [
        ("group-config-on-moveit", ["sim_cell.launch", "config:=/tmp/panda_arm.yaml"],
         "cellwork: config:=/tmp/panda_arm.yaml is a group config of the stand-in move_group; real move_group "
         "plans on config/moveit"),
        ("unknown-on-the-moveit-cell", ["cell.launch", "velocity:=0.1"], unknown("cell") % "velocity"),
    ],
}
CASES = REFUSED + REFUSED_ON.get(PLATFORM, [])


@needs_cellwork
@pytest.mark.parametrize("argv,line", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_an_argument_that_would_do_nothing_ends_the_launch_with_the_reason(argv, line):
    assert refusal(*argv) == line


@needs_cellwork
@pytest.mark.parametrize("launch,node", [("pose_mover.launch", "Pose_Mover"), ("cell_audit.launch", "WM_TEST_NODE")])
def test_joint_state_source_is_the_programs_private_parameter_only_when_given(launch, node):
    name = "/%s/joint_state_source" % node
    assert name not in params(launch)
    given = params(launch, "joint_state_source:=/joint_state_publisher")
    assert [(key, value) for key, value in given.items() if key.endswith("joint_state_source")] == [
        (name, "/joint_state_publisher")]
    # The program's private namespace is the launch's alone: what an earlier
    # `rosrun ... _joint_state_source:=` left on the master does not reach it.
    root = ET.parse(os.path.join(REPO, "launch", launch)).getroot()
    program = [n for n in root.findall("node") if n.get("name") == node]
    assert len(program) == 1 and program[0].get("clear_params") == "true"
