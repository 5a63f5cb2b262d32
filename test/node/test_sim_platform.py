# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""What the simulated cell starts beside real move_group, and the launch files'
platform:= and controllers:= overrides: a choice the build cannot serve ends
roslaunch before any node starts, with one line that says why."""
import pytest

from harness import wait_until
from platforms import BOTH, MOVEIT, SIM
from simcell import ADD, FIXED_GOAL, LINE_STRIP, MARKERS, Recorder, distance, markers_by_key

NOT_BUILT_FOR_MOVEIT = ("cellwork: platform:=moveit: cellwork is built without MoveIt, on the stand-in client; "
                        "build it where MoveIt is installed, or give platform:=sim")
NOT_FOR_STAND_IN = ("cellwork: platform:=sim: pose_mover and cell_audit are built against MoveIt and cannot use "
                    "the stand-in move_group; leave platform:= out")
UNKNOWN = "cellwork: platform:=gazebo: expected sim (the stand-in move_group) or moveit (real move_group)"
UNSET = ("cellwork: CELLWORK_PLATFORM is not set: source the setup.bash of the workspace that cellwork is built "
         "in, or give platform:=sim or platform:=moveit")
NO_REACH_LIMIT = "cellwork: unreachable:=true is the stand-in move_group's reach limit; real move_group has none"
NO_ROS_CONTROL = ("cellwork: controllers:=ros_control: cellwork is built without ros_control (controller_manager, "
                  "hardware_interface, joint_limits_interface), so without cell_hardware; build it where ros_control "
                  "is installed, or give controllers:=fake")
UNKNOWN_CONTROLLERS = ("cellwork: controllers:=gazebo: expected ros_control (cell_hardware and the trajectory "
                       "controller) or fake (MoveIt's fake controllers)")
LAG_ON_FAKE = "cellwork: lagging_joint:= is a fault of cell_hardware, which runs with controllers:=ros_control only"
# A MoveIt build without ros_control, as its setup file says it.
WITHOUT_ROS_CONTROL = {"CELLWORK_CONTROLLERS": "fake"}

WRONG = [
    ("moveit-on-stand-in-build", ["cell_audit.launch", "sim:=true", "platform:=moveit"], None, NOT_BUILT_FOR_MOVEIT),
    ("stand-in-for-moveit-programs", ["pose_mover.launch", "sim:=true", "platform:=sim"], None, NOT_FOR_STAND_IN),
    ("stand-in-in-the-demo", ["demo.launch", "platform:=sim"], None, NOT_FOR_STAND_IN),
    ("unknown", ["sim_cell.launch", "platform:=gazebo"], None, UNKNOWN),
    ("unset", ["sim_cell.launch"], {"CELLWORK_PLATFORM": ""}, UNSET),
    ("reach-limit-on-moveit", ["demo.launch", "unreachable:=true"], None, NO_REACH_LIMIT),
    ("chain-on-a-build-without-it", ["cell_audit.launch", "sim:=true", "controllers:=ros_control"],
     WITHOUT_ROS_CONTROL, NO_ROS_CONTROL),
    ("unknown-controllers", ["demo.launch", "controllers:=gazebo"], None, UNKNOWN_CONTROLLERS),
    ("lagging-joint-on-fake-controllers", ["cell.launch", "controllers:=fake", "lagging_joint:=panda_joint4"], None,
     LAG_ON_FAKE),
]

RUNS_ON = {
    "test_wrong_platform_ends_the_launch_before_it_starts[moveit-on-stand-in-build]": (SIM,),
    "test_wrong_platform_ends_the_launch_before_it_starts[stand-in-for-moveit-programs]": (MOVEIT,),
    "test_wrong_platform_ends_the_launch_before_it_starts[stand-in-in-the-demo]": (MOVEIT,),
    "test_wrong_platform_ends_the_launch_before_it_starts[unknown]": BOTH,
    "test_wrong_platform_ends_the_launch_before_it_starts[unset]": BOTH,
    "test_wrong_platform_ends_the_launch_before_it_starts[reach-limit-on-moveit]": (MOVEIT,),
    "test_wrong_platform_ends_the_launch_before_it_starts[chain-on-a-build-without-it]": (MOVEIT,),
    "test_wrong_platform_ends_the_launch_before_it_starts[unknown-controllers]": (MOVEIT,),
    "test_wrong_platform_ends_the_launch_before_it_starts[lagging-joint-on-fake-controllers]": (MOVEIT,),
    "test_markers_show_the_goal_and_the_path_beside_real_move_group": (MOVEIT,),
    "test_stand_in_alone_starts_in_every_build": BOTH,
}


@pytest.mark.parametrize("argv,env,line", [c[1:] for c in WRONG], ids=[c[0] for c in WRONG])
def test_wrong_platform_ends_the_launch_before_it_starts(run, argv, env, line):
    launch = run(["roslaunch", "cellwork"] + argv, env)
    assert launch.wait_exit(60) == 1, launch.output()
    # roslaunch's own wording around the line: "[RLException: ]Invalid <arg> tag: '<line>'."
    assert any("Invalid <arg> tag: %r. " % line in l for l in launch.lines), launch.output()
    assert not any(l.startswith("process[") for l in launch.lines), launch.output()


def test_markers_show_the_goal_and_the_path_beside_real_move_group(motion_cell, program):
    master = motion_cell()
    recorder = Recorder(master, MARKERS)
    try:
        assert program("pose_mover").wait_exit(120) == 0

        def path_shown():
            arrays = recorder.messages(MARKERS)
            return arrays and markers_by_key(arrays[-1])[("path", 0)]["action"] == ADD
        wait_until(path_shown, 30, "a path marker")
        markers = markers_by_key(recorder.messages(MARKERS)[-1])
    finally:
        recorder.stop()
    goal = markers[("goal", 0)]
    assert (goal["action"], goal["header"]["frame_id"]) == (ADD, "world")
    assert distance([goal["pose"]["position"][k] for k in "xyz"], FIXED_GOAL[:3]) < 1e-9
    path = markers[("path", 0)]
    assert (path["type"], path["header"]["frame_id"]) == (LINE_STRIP, "world")
    points = [[p[k] for k in "xyz"] for p in path["points"]]
    assert len(points) > 10
    # The flange's path ends at the goal, within the planner's goal tolerance.
    assert distance(points[-1], FIXED_GOAL[:3]) < 0.01


def test_stand_in_alone_starts_in_every_build(cell):
    # sim_cell.launch platform:=sim without a motion program: the stand-in move_group
    # for other clients, also where the package's programs are built against MoveIt.
    cell()
