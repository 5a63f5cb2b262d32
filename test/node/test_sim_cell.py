# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The simulated cell (sim_cell.launch) and its planning client, against a real master.

The client side runs in planning_client_test_probe, which prints one "key values..."
line per observation; poses are "x y z qx qy qz qw" in the world frame.
"""
import collections
import os
import shutil
import time

import pytest
import rosgraph
import yaml

from harness import REPO, ROS_PYTHON, Master, Node, binary, wait_until
from platforms import SIM, SimPlatform
from simcell import (ADD, ARROW, DELETE, FAILURE, FEEDBACK, FIXED_GOAL, INVALID_GOAL_CONSTRAINTS,
                     INVALID_GROUP_NAME, INVALID_LINK_NAME, INVALID_ROBOT_STATE, JOINT_STATES, LINE_STRIP, LINKS,
                     MARKERS, NAN, NEAR_GOAL, NO_IK_SOLUTION, PREEMPTED, RESULT, SCENE_LOGGER, SERVER_LOGGER,
                     CLIENT_LOGGER, SPHERE, START, SUCCESS, Probe, Recorder, distance, launch_cell,
                     markers_by_key, probe, rotation_angle, start_probe, stop_cell, wait_for_record)

# The stand-in move_group and its client: planning_client_test_probe is built only
# where the motion programs are built on the stand-in client.
RUNS_ON = (SIM,)


@pytest.fixture(scope="module")
def shared_cell():
    """One cell for tests whose requests all fail, so the arm stays where it starts."""
    master = Master()
    node = None
    try:
        node = launch_cell(master)
        yield master
    finally:
        if node is not None:
            stop_cell(node)
        master.stop()


def test_transforms_of_every_link_at_the_start_pose(cell):
    master = cell()
    fk = probe(master, "fk", os.path.join(REPO, "urdf", "panda.urdf"), *START)
    tf = probe(master, "tf")
    assert (fk.status, tf.status) == (0, 0), tf.node.output()
    for link in LINKS:
        expected, seen = fk.pose("fk", link), tf.pose("tf", link)
        assert distance(seen[:3], expected[:3]) < 1e-6, link
        assert rotation_angle(seen[3:], expected[3:]) < 1e-6, link


Motion = collections.namedtuple("Motion", "master probe recorder")


@pytest.fixture(scope="module")
def fixed_goal_motion():
    """One motion of a fresh cell to the fixed goal, with the action's feedback and result,
    joint_states and the markers recorded from before the goal on."""
    master = Master()
    node = recorder = None
    try:
        node = launch_cell(master)
        recorder = Recorder(master, FEEDBACK, RESULT, JOINT_STATES, MARKERS)
        yield Motion(master, probe(master, "move", *FIXED_GOAL), recorder)
    finally:
        if recorder is not None:
            recorder.stop()
        if node is not None:
            stop_cell(node)
        master.stop()


def test_client_moves_the_flange_to_the_fixed_goal(fixed_goal_motion):
    result = fixed_goal_motion.probe
    assert result.status == 0
    assert result.code() == SUCCESS, result.node.output()
    link8 = result.pose("tf", "panda_link8")
    link7 = result.pose("tf", "panda_link7")
    assert distance(link8[:3], FIXED_GOAL[:3]) < 1e-4
    assert rotation_angle(link8[3:], FIXED_GOAL[3:]) < 1e-3
    # With the flange upright, link 7 is right below it.
    assert distance(link7[:2], FIXED_GOAL[:2]) < 1e-4
    assert link7[2] < link8[2]
    current = result.one("current")
    assert current[0] == "world"
    assert distance([float(v) for v in current[1:4]], link8[:3]) < 1e-6
    # The arm moved along joint states instead of jumping (0.013 rad per 10 ms at the scaled limit).
    assert 0.0 < float(result.one("max_step")[0]) < 0.02


def test_motion_feedback_goes_planning_monitor_idle(fixed_goal_motion):
    fixed_goal_motion.recorder.wait_for_idle(1)
    assert fixed_goal_motion.recorder.feedback_states() == [["PLANNING", "MONITOR", "IDLE"]]


def assert_rates_match(times, values, rates, tolerance, what):
    """rates[k] is the time derivative of values at times[k], by the three-point difference
    (second order also where the steps differ)."""
    checked = 0
    for k in range(1, len(times) - 1):
        if not (times[k - 1] < times[k] < times[k + 1]):
            continue
        h1, h2 = times[k] - times[k - 1], times[k + 1] - times[k]
        for j, rate in enumerate(rates[k]):
            estimate = (h1 * h1 * values[k + 1][j] - h2 * h2 * values[k - 1][j]
                        + (h2 * h2 - h1 * h1) * values[k][j]) / (h1 * h2 * (h1 + h2))
            assert abs(rate - estimate) < tolerance, "%s %d joint %d: %r, differences give %r" % (
                what, k, j, rate, estimate)
        checked += 1
    assert checked > 100, what


def test_planned_trajectory_velocities_and_accelerations_match_its_positions(fixed_goal_motion):
    recorder = fixed_goal_motion.recorder
    wait_until(lambda: recorder.messages(RESULT), 30, "the motion's result")
    points = recorder.messages(RESULT)[-1]["result"]["trajectory"]["points"]
    times = [p["time_from_start"] for p in points]
    positions = [p["positions"] for p in points]
    velocities = [p["velocities"] for p in points]
    assert all(len(v) == 7 and len(p["accelerations"]) == 7 for v, p in zip(velocities, points))
    assert_rates_match(times, positions, velocities, 1e-3, "velocity of point")
    assert_rates_match(times, velocities, [p["accelerations"] for p in points], 1e-2, "acceleration of point")
    assert velocities[0] == [0.0] * 7 and velocities[-1] == [0.0] * 7
    assert max(abs(v) for point in velocities for v in point) > 0.5


def test_joint_state_velocities_match_positions(fixed_goal_motion):
    recorder = fixed_goal_motion.recorder

    def at_rest_after_moving():
        states = recorder.messages(JOINT_STATES)
        moving = [k for k, m in enumerate(states) if any(abs(v) > 0.0 for v in m["velocity"])]
        return moving and len(states) - moving[-1] > 5
    wait_until(at_rest_after_moving, 30, "joint_states at rest after the motion")
    states = recorder.messages(JOINT_STATES)
    assert all(len(m["velocity"]) == len(m["position"]) == 7 for m in states)
    assert_rates_match([m["header"]["stamp"] for m in states], [m["position"] for m in states],
                       [m["velocity"] for m in states], 2e-3, "joint_states message")
    assert max(abs(v) for m in states for v in m["velocity"]) > 0.5
    assert states[-1]["velocity"] == [0.0] * 7


def test_markers_show_the_goal_and_the_flange_path_to_it(fixed_goal_motion):
    recorder = fixed_goal_motion.recorder

    def path_shown():
        arrays = recorder.messages(MARKERS)
        return arrays and markers_by_key(arrays[-1])[("path", 0)]["action"] == ADD
    wait_until(path_shown, 30, "a path marker")
    markers = markers_by_key(recorder.messages(MARKERS)[-1])
    # Axes at the goal: arrows along the goal's x, y and z.
    axes = [FIXED_GOAL[3:], (0.0, 0.0, 0.5 ** 0.5, 0.5 ** 0.5), (0.0, -0.5 ** 0.5, 0.0, 0.5 ** 0.5)]
    for axis, orientation in enumerate(axes):
        goal = markers[("goal", axis)]
        assert (goal["action"], goal["type"], goal["header"]["frame_id"]) == (ADD, ARROW, "world")
        position, q = goal["pose"]["position"], goal["pose"]["orientation"]
        assert distance([position[k] for k in "xyz"], FIXED_GOAL[:3]) < 1e-9
        assert rotation_angle([q[k] for k in "xyzw"], orientation) < 1e-6, axis
    path = markers[("path", 0)]
    assert (path["type"], path["header"]["frame_id"]) == (LINE_STRIP, "world")
    points = [[p[k] for k in "xyz"] for p in path["points"]]
    assert len(points) > 100
    start = probe(fixed_goal_motion.master, "fk", os.path.join(REPO, "urdf", "panda.urdf"), *START)
    assert distance(points[0], start.pose("fk", "panda_link8")[:3]) < 1e-6
    assert distance(points[-1], FIXED_GOAL[:3]) < 1e-3
    # No reach limit in this configuration.
    assert ("reach_limit", 0) not in markers


def test_client_executes_a_plan_only_from_its_start(cell):
    master = cell()
    recorder = Recorder(master, FEEDBACK)
    try:
        result = probe(master, "execute", *FIXED_GOAL)
        assert result.status == 0
        assert result.code("plan_code") == SUCCESS, result.node.output()
        assert result.code("execute_code") == SUCCESS
        assert distance(result.pose("tf", "panda_link8")[:3], FIXED_GOAL[:3]) < 1e-4
        assert result.code("again_code") == INVALID_ROBOT_STATE
        # A given trajectory is not planned: its feedback starts at MONITOR, or at IDLE when refused.
        recorder.wait_for_idle(2)
        assert recorder.feedback_states() == [["MONITOR", "IDLE"], ["IDLE"]]
    finally:
        recorder.stop()


REJECTED = [
    ("unknown link", FIXED_GOAL + ("panda_hand",), INVALID_LINK_NAME),
    ("zero quaternion", (0.4, -0.4, 0.9, 0.0, 0.0, 0.0, 0.0), INVALID_GOAL_CONSTRAINTS),
    ("NaN quaternion", (0.4, -0.4, 0.9, NAN, 0.0, 0.0, 1.0), INVALID_GOAL_CONSTRAINTS),
    ("NaN position", (0.4, NAN, 0.9, 0.0, 0.0, 0.0, 1.0), INVALID_GOAL_CONSTRAINTS),
    ("out of reach", (2.0, 0.0, 0.5, 0.0, 0.0, 0.0, 1.0), NO_IK_SOLUTION),
]


@pytest.mark.parametrize("command", ["plan", "move"])
@pytest.mark.parametrize("goal,code", [c[1:] for c in REJECTED], ids=[c[0] for c in REJECTED])
def test_rejected_goals_return_their_code(shared_cell, command, goal, code):
    result = probe(shared_cell, command, *goal)
    assert result.status == 0
    assert result.code() == code, result.node.output()


def test_unknown_group(shared_cell):
    result = probe(shared_cell, "group", "panda_legs")
    assert result.status == 0
    assert " ".join(result.one("exception")) == "Group 'panda_legs' was not found."
    assert result.code("plan_code") == INVALID_GROUP_NAME
    assert result.code("move_code") == INVALID_GROUP_NAME


def test_client_takes_the_group_from_the_server(cell):
    result = probe(cell(), "group", "panda_arm")
    assert result.status == 0, result.node.output()
    assert result.one("constructed") == ["panda_arm", "world", "panda_link8"]


def test_rejected_requests_leave_the_arm_at_the_start(shared_cell):
    fk = probe(shared_cell, "fk", os.path.join(REPO, "urdf", "panda.urdf"), *START)
    tf = probe(shared_cell, "tf")
    assert distance(tf.pose("tf", "panda_link8")[:3], fk.pose("fk", "panda_link8")[:3]) < 1e-6


def test_planning_scene_of_the_cell_is_empty(shared_cell):
    result = probe(shared_cell, "scene")
    assert result.status == 0
    assert result.one("scene") == ["objects", "0"]


def ros_tool(master, tool, *args):
    """A ROS command-line tool (rosservice, rostopic) on the Python the ROS tools are installed for."""
    return Node(master, [ROS_PYTHON, shutil.which(tool)] + list(args))


def yaml_output(node):
    try:
        assert node.wait_exit(30) == 0, node.output()
    finally:
        node.kill()
    return yaml.safe_load(node.output().split("\n---")[0])


# A goal pose with the zero quaternion of an unset orientation: rejected before planning.
UNSET_ORIENTATION = "{group: panda_arm, pose: {position: {x: 0.4, y: -0.4, z: 0.9}}}"

SERVICE_CALLS = [
    ("get_group_info", "{group: panda_arm}",
     {"error_code": {"val": SUCCESS}, "planning_frame": "world", "end_effector_link": "panda_link8",
      "joint_names": ["panda_joint%d" % n for n in range(1, 8)]}),
    ("get_group_info", "{group: panda_legs}", {"error_code": {"val": INVALID_GROUP_NAME}}),
    ("plan_pose", UNSET_ORIENTATION, {"error_code": {"val": INVALID_GOAL_CONSTRAINTS}}),
    ("get_current_pose", "{group: panda_arm, link: panda_hand}", {"error_code": {"val": INVALID_LINK_NAME}}),
    ("get_planning_scene", "{}", {"object_ids": []}),
]


@pytest.mark.parametrize("service,request_yaml,expected", SERVICE_CALLS,
                         ids=["%s-%d" % (c[0], i) for i, c in enumerate(SERVICE_CALLS)])
def test_rosservice_calls_the_cell_services(shared_cell, service, request_yaml, expected):
    response = yaml_output(ros_tool(shared_cell, "rosservice", "call", "/" + service, request_yaml))
    assert {key: response[key] for key in expected} == expected


def test_rosservice_reads_the_current_pose(shared_cell):
    response = yaml_output(ros_tool(shared_cell, "rosservice", "call", "/get_current_pose", "{group: panda_arm}"))
    fk = probe(shared_cell, "fk", os.path.join(REPO, "urdf", "panda.urdf"), *START)
    position = response["pose"]["pose"]["position"]
    assert response["error_code"]["val"] == SUCCESS
    assert response["pose"]["header"]["frame_id"] == "world"
    assert distance([position[k] for k in "xyz"], fk.pose("fk", "panda_link8")[:3]) < 1e-6


def test_rostopic_sends_a_goal_and_echoes_the_action_result(shared_cell):
    echo = ros_tool(shared_cell, "rostopic", "echo", "-n", "1", "/move_group/result")
    sent = None
    try:
        master = rosgraph.Master("/cellwork_test", master_uri=shared_cell.uri)
        wait_until(lambda: any(topic == "/move_group/result" and len(subscribers) > 0
                               for topic, subscribers in master.getSystemState()[1]),
                   30, "rostopic echo to subscribe")
        goal = "{goal_id: {id: ros_tools_goal}, goal: %s}" % UNSET_ORIENTATION
        sent = ros_tool(shared_cell, "rostopic", "pub", "-1", "/move_group/goal", "cellwork/MoveToPoseActionGoal", goal)
        result = yaml_output(echo)
        assert sent.wait_exit(30) == 0, sent.output()
    finally:
        if sent is not None:
            sent.kill()
        echo.kill()
    assert result["status"]["goal_id"]["id"] == "ros_tools_goal"
    assert result["status"]["status"] == 4  # ABORTED
    assert result["result"]["error_code"]["val"] == INVALID_GOAL_CONSTRAINTS


def test_unreachable_setting_rejects_only_the_far_goal(cell):
    master = cell("unreachable:=true")
    recorder = Recorder(master, FEEDBACK, MARKERS)
    try:
        assert probe(master, "plan", *FIXED_GOAL).code() == NO_IK_SOLUTION
        assert probe(master, "move", *FIXED_GOAL).code() == NO_IK_SOLUTION
        recorder.wait_for_idle(1)
        # The refused goal is shown inside the reach limit's sphere, with no path.
        def goal_shown():
            arrays = recorder.messages(MARKERS)
            return arrays and markers_by_key(arrays[-1])[("goal", 0)]["action"] == ADD
        wait_until(goal_shown, 30, "a goal marker")
        markers = markers_by_key(recorder.messages(MARKERS)[-1])
        position = markers[("goal", 0)]["pose"]["position"]
        assert distance([position[k] for k in "xyz"], FIXED_GOAL[:3]) < 1e-9
        assert markers[("path", 0)]["action"] == DELETE
        reach = markers[("reach_limit", 0)]
        assert (reach["action"], reach["type"], reach["header"]["frame_id"]) == (ADD, SPHERE, "panda_link0")
        assert all(abs(reach["scale"][k] - 1.8) < 1e-12 for k in "xyz")

        assert probe(master, "move", *NEAR_GOAL).code() == SUCCESS
        recorder.wait_for_idle(2)
        assert recorder.feedback_states() == [["PLANNING", "IDLE"], ["PLANNING", "MONITOR", "IDLE"]]
    finally:
        recorder.stop()


def test_new_goal_preempts_the_executing_one(cell):
    # A first motion of about 8 s, which the second goal finds under way also
    # where the probe is slow to send it (a busy machine).
    master = cell("velocity_scaling:=0.2")
    result = probe(master, "preempt", *(FIXED_GOAL + NEAR_GOAL))
    assert result.status == 0, result.node.output()
    assert result.one("moving") == ["yes"]
    assert result.code("first") == PREEMPTED
    assert result.code("second") == SUCCESS, result.node.output()
    # The second motion starts where the first one stopped.
    assert float(result.one("max_step")[0]) < 0.02
    tf = probe(master, "tf")
    assert distance(tf.pose("tf", "panda_link8")[:3], NEAR_GOAL[:3]) < 1e-4


def test_client_without_time_limit_waits_for_the_server(master):
    waiting = start_probe(master, "plan", *FIXED_GOAL)
    try:
        wait_for_record(waiting, CLIENT_LOGGER, "Waiting for move_group action server '/move_group' ...", 30)
        cell = launch_cell(master)
        try:
            assert waiting.wait_exit(60) == 0
        finally:
            stop_cell(cell)
    finally:
        waiting.kill()
    assert Probe(waiting, 0).code() == SUCCESS


@pytest.mark.parametrize("args,logger,server", [
    (("wait", 0), CLIENT_LOGGER, "move_group action server '/move_group'"),
    (("scene",), SCENE_LOGGER, "planning scene service '/get_planning_scene'"),
], ids=["move_group_interface", "planning_scene_interface"])
def test_ctrl_c_ends_a_wait_for_an_absent_server(master, args, logger, server):
    waiting = start_probe(master, *args)
    try:
        wait_for_record(waiting, logger, "Waiting for %s ..." % server, 30)
        interrupted = time.monotonic()
        status = waiting.interrupt(10)
        assert time.monotonic() - interrupted < SimPlatform.end_within
        assert status == 0
    finally:
        waiting.kill()
    if args[0] == "wait":
        # The interface is unusable and says so at once instead of blocking.
        fields = Probe(waiting, status).one("move_code")
        assert int(fields[0]) == FAILURE
        assert float(fields[2]) < 0.1


def test_finite_wait_that_runs_out_names_the_server(master):
    started = time.monotonic()
    result = probe(master, "wait", 1.0)
    elapsed = time.monotonic() - started
    assert result.status == 2
    assert " ".join(result.one("exception")) == (
        "Unable to connect to move_group action server '/move_group' within the allotted time")
    assert elapsed >= 1.0


def set_params(run, *argv):
    assert run(["rosparam"] + list(argv)).wait_exit(30) == 0


URDF = os.path.join(REPO, "urdf", "panda.urdf")
CONFIG = os.path.join(REPO, "config", "panda_arm.yaml")

BROKEN_SETUPS = [
    ("no robot_description", [], "parameter '/robot_description' is missing"),
    ("no group config", [["set", "--textfile=" + URDF, "/robot_description"]],
     "parameter '/move_group/group/name' is missing"),
    ("robot_description not a URDF", [["set", "/robot_description", "not a robot"],
                                      ["load", CONFIG, "/move_group"]], "chain 'panda_link0' to 'panda_link8'"),
    ("tip link not in the model", [["set", "--textfile=" + URDF, "/robot_description"],
                                   ["load", CONFIG, "/move_group"],
                                   ["set", "/move_group/group/tip_link", "panda_hand"]], "panda_hand"),
    ("initial position of the wrong type", [["set", "--textfile=" + URDF, "/robot_description"],
                                            ["load", CONFIG, "/move_group"],
                                            ["set", "/move_group/group/initial_positions", "upright"]],
     "parameter '/move_group/group/initial_positions' has the wrong type"),
]


@pytest.mark.parametrize("setup,message", [c[1:] for c in BROKEN_SETUPS], ids=[c[0] for c in BROKEN_SETUPS])
def test_server_refuses_to_start_without_a_usable_setup(run, setup, message):
    for argv in setup:
        set_params(run, *argv)
    server = run([binary("sim_move_group"), "__name:=move_group"])
    assert server.wait_exit(30) != 0
    fatal = [r for r in server.records(SERVER_LOGGER) if r.level == "FATAL"]
    assert len(fatal) == 1, server.output()
    assert fatal[0].text.startswith("Cannot start the planning server: ")
    assert message in fatal[0].text


def start_server(run):
    """The stand-in move_group beside run's master; run's teardown ends it and every
    process started after it, also when a later start throws."""
    set_params(run, "set", "--textfile=" + URDF, "/robot_description")
    set_params(run, "load", CONFIG, "/move_group")
    server = run([binary("sim_move_group"), "__name:=move_group"])
    wait_for_record(server, SERVER_LOGGER, "Ready to plan and execute", 30)
    return server


def test_server_stopped_mid_motion_fails_the_motion(run):
    server = start_server(run)
    moving = run([binary("planning_client_test_probe"), "move"] + [str(v) for v in FIXED_GOAL])
    wait_until(lambda: any(r.text.startswith("Planned a ") for r in server.records(SERVER_LOGGER)),
               30, "the motion to start")
    assert server.interrupt(10) == 0
    assert moving.wait_exit(10) == 0
    assert Probe(moving, 0).code() == FAILURE
    assert ("ERROR", CLIENT_LOGGER, "lost the connection to the move_group action server") in \
        moving.records(CLIENT_LOGGER)


def test_ctrl_c_during_a_motion_ends_the_client_at_once(run):
    server = start_server(run)
    moving = run([binary("planning_client_test_probe"), "move"] + [str(v) for v in FIXED_GOAL])
    wait_until(lambda: any(r.text.startswith("Planned a ") for r in server.records(SERVER_LOGGER)),
               30, "the motion to start")
    interrupted = time.monotonic()
    assert moving.interrupt(10) == 0
    assert time.monotonic() - interrupted < SimPlatform.end_within
    assert Probe(moving, 0).code() == FAILURE
