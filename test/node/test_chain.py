# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The simulated cell's chain beside MoveIt: cell_hardware, the Panda under
ros_control, with joint_state_controller and the trajectory controller
(launch/moveit/cell.launch controllers:=ros_control), driven here without
move_group, as MoveIt's simple controller manager drives it. The arm starts at
the cell's start pose and follows the controller's trajectory; a lagging joint
(cell_hardware's ~lagging_joint) makes the controller abort on its path
tolerance; a cancelled trajectory decelerates to rest within the controller's
stop trajectory duration; cell_hardware ends in order on a signal, and refuses a
description or parameters it cannot run with one Error line (its faults:
test_cell_hardware.py)."""
import os
import signal

import pytest
import yaml

from arm import Joints
from harness import REPO, ROS_PYTHON, Node, binary, wait_until
from platforms import CHAIN, MoveItPlatform, registered, set_param
from simcell import START, JOINT_STATES, stop_cell

RUNS_ON = (CHAIN,)

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "trajectory_client.py")
CONTROLLERS = yaml.safe_load(open(os.path.join(REPO, "config", "moveit", "ros_controllers.yaml")))
STOP_DURATION = CONTROLLERS["panda_arm_controller"]["stop_trajectory_duration"]
PATH_TOLERANCE = CONTROLLERS["panda_arm_controller"]["constraints"]["panda_joint4"]["trajectory"]
# actionlib's goal states, control_msgs' FollowJointTrajectory error codes.
PREEMPTED, SUCCEEDED, ABORTED = 2, 3, 4
SUCCESSFUL, PATH_TOLERANCE_VIOLATED = 0, -4
READY = "7 joints at the named state 'start', controller manager at 500 Hz"


def start_chain(master, *args):
    cell = Node(master, ["roslaunch", MoveItPlatform.CELL, "move_group:=false", "controllers:=ros_control"] +
                list(args))
    try:
        def spawned():
            if cell.proc.poll() is not None:
                raise AssertionError("roslaunch exited with %s; output:\n%s" % (cell.proc.returncode, cell.output()))
            return any(MoveItPlatform.CONTROLLERS_STARTED in line for line in cell.lines)
        wait_until(spawned, 60, "the chain's controllers started")
    except BaseException:
        stop_cell(cell)
        raise
    return cell


def client_lines(node):
    return {line.split()[0]: line.split()[1:] for line in node.lines if line.split()}


def positions(joints):
    """The last joint state sample's positions."""
    for line in reversed(joints.node.lines):
        fields = line.split()
        if len(fields) > 2:
            return [float(v) for v in fields[2:]]
    return None


# One joint moves 1.0 rad in 1.6 s (peaks of 0.94 rad/s and 2.3 rad/s^2, within the
# arm's limits): (lagging joint, goal state, error code, what cell_hardware says of it).
FOLLOW = [
    ("healthy", "", SUCCEEDED, SUCCESSFUL, None),
    ("lagging", "panda_joint4", ABORTED, PATH_TOLERANCE_VIOLATED,
     "panda_joint4 lags: it follows its command at 0.435 rad/s at most (~lagging_joint)"),
]


@pytest.mark.parametrize("lagging,state,code,warning", [c[1:] for c in FOLLOW], ids=[c[0] for c in FOLLOW])
def test_arm_follows_the_trajectory_a_lagging_joint_breaks_its_path_tolerance(master, run, lagging, state, code,
                                                                               warning):
    cell = start_chain(master, "lagging_joint:=%s" % lagging)
    joints = Joints(master, JOINT_STATES[0])
    try:
        wait_until(lambda: positions(joints) is not None, 30, "a joint state")
        assert positions(joints) == pytest.approx(START, abs=1e-12)
        client = run([ROS_PYTHON, CLIENT, "panda_joint4", "1.0", "1.6"])
        assert client.wait_exit(60) == 0, client.output()
        assert client_lines(client)["result"] == [str(state), str(code)], client.output()
        if warning is None:
            # At the trajectory's end exactly: the joint followed its command within its limits.
            wait_until(lambda: positions(joints)[3] == pytest.approx(START[3] + 1.0, abs=1e-9), 10,
                       "panda_joint4 at the trajectory's end; at %r" % positions(joints))
        else:
            assert any(line.endswith("WARN ros.cellwork: " + warning) for line in cell.lines), cell.output()
            # Aborted once it lagged beyond the tolerance, well short of the end.
            assert positions(joints)[3] < START[3] + 1.0 - PATH_TOLERANCE
    finally:
        joints.node.kill()
        stop_cell(cell)


def test_cancelled_trajectory_decelerates_to_rest_within_the_stop_duration(master, run):
    cell = start_chain(master)
    joints = Joints(master, JOINT_STATES[0])
    try:
        # panda_joint4 at about 0.35 rad/s when the cancel comes, 1.5 s into a 4 s motion.
        client = run([ROS_PYTHON, CLIENT, "panda_joint4", "1.0", "4.0", "1.5"])
        assert client.wait_exit(60) == 0, client.output()
        assert client_lines(client)["result"][0] == str(PREEMPTED), client.output()
        cancelled = float(client_lines(client)["cancelled"][0])
        wait_until(lambda: (joints.latest() or 0.0) > cancelled + STOP_DURATION + 1.0, 30,
                   "joint states after the stop")
        last_change = joints.last_change(cancelled - 0.5)
        # Not in one control cycle: along the stop trajectory, and at rest once it ends.
        assert last_change is not None and last_change - cancelled >= 0.6 * STOP_DURATION, \
            "stood %.3f s after the cancel" % ((last_change or cancelled) - cancelled)
        assert last_change - cancelled <= STOP_DURATION + 0.2, \
            "moved until %.3f s after the cancel" % (last_change - cancelled)
    finally:
        joints.node.kill()
        stop_cell(cell)


def load_descriptions(master):
    """What cell.launch gives cell_hardware, set directly, so that the test runs and signals it alone."""
    with open(os.path.join(REPO, "urdf", "panda.urdf")) as f:
        set_param(master, "/robot_description", f.read())
    with open(os.path.join(REPO, "config", "moveit", "panda.srdf")) as f:
        set_param(master, "/robot_description_semantic", f.read())
    with open(os.path.join(REPO, "config", "moveit", "joint_limits.yaml")) as f:
        set_param(master, "/robot_description_planning", yaml.safe_load(f))


SIGNALS = [signal.SIGINT, signal.SIGTERM]


@pytest.mark.parametrize("sig", SIGNALS, ids=[s.name for s in SIGNALS])
def test_cell_hardware_ends_in_order_on_a_signal(master, run, sig):
    load_descriptions(master)
    node = run([binary("cell_hardware")])
    node.wait_for(lambda rs: any(r.text == READY for r in rs), timeout=60, what="cell_hardware running")
    assert registered(master, "/cell_hardware")
    node.proc.send_signal(sig)
    assert node.wait_exit(10) == 0, node.output()
    # Its last word: how its control cycles went.
    last = node.records()[-1]
    assert last.level == "INFO" and " control cycles, " in last.text and " late by more than a period " in last.text
    assert not registered(master, "/cell_hardware")


def with_params(**params):
    """The descriptions, and cell_hardware's private parameters that the command line cannot give (lists, maps)."""
    def setup(master):
        load_descriptions(master)
        for name, value in params.items():
            set_param(master, "/cell_hardware/" + name, value)
    return setup


# (case, what is set up wrong, the Error line)
REFUSED = [
    ("no-model", lambda master: None, [], "no robot model in /robot_description"),
    ("no-start-state", load_descriptions, ["_start_state:=home"],
     "the named state 'home' of the semantic description has no position of panda_joint1"),
    ("unknown-lagging-joint", load_descriptions, ["_lagging_joint:=panda_joint9"],
     "~lagging_joint 'panda_joint9' at ~lag_velocity_scale 0.2: expected a joint of the arm (or several, each once, "
     "separated by commas) and a scale in (0, 1]"),
    ("lagging-joint-twice", load_descriptions, ["_lagging_joint:=panda_joint4,panda_joint1,panda_joint4"],
     "~lagging_joint 'panda_joint4' at ~lag_velocity_scale 0.2: expected a joint of the arm (or several, each once, "
     "separated by commas) and a scale in (0, 1]"),
    ("stall-periods", load_descriptions, ["_stall_periods:=1"],
     "~stall_periods must be a number of control periods of at least 2, not 1"),
    ("joints-not-a-list", load_descriptions, ["_joints:=panda_joint1"],
     "~joints must be a list of joint names of the robot model"),
    ("unknown-joint", with_params(joints=["panda_joint1", "panda_joint9"]), [],
     "~joints: panda_joint9 is not a joint of the robot model"),
    ("fixed-joint", with_params(joints=["panda_joint8"]), [],
     "~joints: panda_joint8 is fixed in the robot model (a joint moves if revolute, continuous or prismatic)"),
    ("joint-twice", with_params(joints=["panda_joint4", "panda_joint4"]), [], "~joints names panda_joint4 twice"),
    ("start-not-a-map", with_params(start_positions=[0.0] * 7), [],
     "~start_positions must map each joint's name to its start position (rad or m)"),
    ("start-lacks-a-joint", with_params(start_positions={"panda_joint1": 0.0}), [],
     "~start_positions has no position of panda_joint2"),
    ("start-of-another-joint", with_params(joints=["panda_joint4"], start_positions={"panda_joint4": -1.0,
                                                                                     "panda_joint9": 0.0}), [],
     "~start_positions names panda_joint9, which is not one of the arm's joints"),
    ("start-beyond-limits", with_params(joints=["panda_joint4"], start_positions={"panda_joint4": 0.5}), [],
     "panda_joint4 at 0.5 of ~start_positions is beyond its limits [-3.0718, -0.0698]"),
]


@pytest.mark.parametrize("setup,args,line", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_cell_hardware_refuses_what_it_cannot_run(master, run, setup, args, line):
    setup(master)
    node = run([binary("cell_hardware")] + args)
    assert node.wait_exit(30) == 1, node.output()
    assert node.records() == [("ERROR", "ros.cellwork", line)], node.output()
