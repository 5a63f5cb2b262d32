# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The motion programs' supervision against what the arm and its server really
do, on each row of the platform under test: the stand-in move_group ("sim"),
real MoveIt with fake controllers ("fake") and real MoveIt executing through
ros_control's trajectory controller ("ros_control", the chain). The row comes
from the platform (platforms.py: its `controllers`); each test has a table of
cases per row.

The arm's truth is taken as the programs must take it: the joint states of
the group's joints, by name, from the node that owns them on the row
(joint_watch.py --source --joints); whatever else is published on the topic
is the kind of message the programs must ignore (stray_publisher.py).

Cases: an interrupt in the pause, at the moment the program's goal is sent,
while move() plans (MoveIt, whose planner here takes its whole planning time)
and during execution; stray status, result and joint-state publishers during
a motion; a hung server (SIGSTOP) beside stray publishers; on the chain the
trajectory controller switched off, the hardware node killed and a lagging
joint; and a healthy motion under 16 and 64 clients loading the planning
server. Cases that leave the arm fit for the next one share a cell per module
(and worker); the others start their own.
"""
import json
import os
import re
import signal
import time
import xmlrpc.client

import pytest
import yaml

import harness
import platforms
from arm import Joints
from harness import REPO, ROS_PYTHON, Master, Node, binary, wait_until
from platforms import BOTH, FAKE, NODE_NAMES, ROS_CONTROL, SIM, master_api
from simcell import SERVER_LOGGER, launch_cell, stop_cell

HERE = os.path.dirname(os.path.abspath(__file__))
PLATFORM = platforms.current()
ROW = SIM if PLATFORM.name == SIM else PLATFORM.controllers

RUNS_ON = {
    "test_interrupt_stops_the_arm": BOTH,
    "test_stray_publishers_do_not_end_the_supervision": BOTH,
    "test_hung_server_beside_stray_publishers": BOTH,
    "test_chain_failure_is_reported": (platforms.CHAIN,),
    "test_healthy_motion_under_load": BOTH,
    "test_deadline_follows_the_executed_trajectory": BOTH,
    "test_forged_reports_do_not_end_the_supervision": BOTH,
    "test_interrupt_as_move_starts_under_load": (platforms.MOVEIT,),
    "test_slow_stop_is_waited_for": (platforms.CHAIN,),
    "test_cancels_name_only_the_programs_own_goals": BOTH,
    "test_joint_source_without_the_groups_joints_confirms_nothing": BOTH,
}

ARM_JOINTS = ["panda_joint%d" % n for n in range(1, 8)]
FINGER_JOINTS = ["panda_finger_joint1", "panda_finger_joint2"]
CONTROLLER = "panda_arm_controller"
# The node that owns the arm's joint states on each row.
JOINT_SOURCE = {SIM: "/move_group", FAKE: "/joint_state_publisher", ROS_CONTROL: "/cell_hardware"}
GOAL_TYPE = {SIM: "cellwork/MoveToPoseActionGoal", FAKE: "moveit_msgs/MoveGroupActionGoal",
             ROS_CONTROL: "moveit_msgs/MoveGroupActionGoal"}
RESULT_TYPE = {SIM: "cellwork/MoveToPoseActionResult", FAKE: "moveit_msgs/MoveGroupActionResult",
               ROS_CONTROL: "moveit_msgs/MoveGroupActionResult"}
# How long a stop takes the arm by design: the trajectory controller decelerates
# over its stop_trajectory_duration (config); the others stop at once.
STOP_DURATION = {SIM: 0.0, FAKE: 0.0, ROS_CONTROL: platforms.MoveItPlatform.STOP_TRAJECTORY_DURATION}
# Beyond that, the arm stands within this of the interrupt: the stop is sent at
# once and again every 0.1 s while it is confirmed (doc/motion_supervision.md),
# with a margin for a busy machine.
STOP_MARGIN = 1.0
# The programs' planning time on the slow_planning cell, which its planner
# takes whole: MoveIt's 5 s shortened to the harness's test setting, since the
# cases need planning only to be under way; and a margin for the execution start.
PLANNING_TIME = float(harness.TEST_PLANNING_TIME)
EXECUTION_START = 3.0
# After the program's exit the arm is watched this long.
SETTLE = 1.5
# A joint state received this long after the exit may still have been sent before it.
IN_FLIGHT = 0.1
# The programs end an interrupted motion once its stop is confirmed, or with an
# Error after their bound for an unconfirmed one: well within this.
EXIT_WITHIN = 60

PLAN_OK = "Visualizing plan "
REACHED = " THE ROBOT HAS MOVED TO POSITION AS INTENDED "
NOT_MOVED = "THE ROBOT HAS NOT MOVED TO THE POSITION AS INTENDED"
STOPPING = ("WARN", "ros.cellwork", "Interrupted during the motion: stopping the arm")
STOPPED = "The arm has stopped: "
SERVER_ENDED = STOPPED + "the server ended the motion"
DEADLINE = "The move_group action server '/move_group' has not ended the motion after waiting "
# A stop is confirmed only when the server has ended the goal, no controller
# goal of the motion runs and the joints stand still, on every row alike.
CONFIRMED_BY_SERVER = {SIM: (SERVER_ENDED,), FAKE: (SERVER_ENDED,), ROS_CONTROL: (SERVER_ENDED,)}
CONFIRMED_WHILE_PLANNING = CONFIRMED_BY_SERVER
# MoveIt's error codes by name (moveit_msgs/MoveItErrorCodes).
ERROR_CODE_NAMES = ("SUCCESS", "FAILURE", "PLANNING_FAILED", "INVALID_MOTION_PLAN",
                    "MOTION_PLAN_INVALIDATED_BY_ENVIRONMENT_CHANGE", "CONTROL_FAILED",
                    "UNABLE_TO_AQUIRE_SENSOR_DATA", "TIMED_OUT", "PREEMPTED")


def program_node(master, program="pose_mover", env=None):
    return Node(master, [binary(program)], env)


def helper(master, script, *args):
    return Node(master, [ROS_PYTHON, os.path.join(HERE, script)] + [str(a) for a in args])


def wait_ready(node, what, timeout=60):
    """Waits for a helper's "ready" line; returns it."""
    def ready():
        if node.proc.poll() is not None:
            raise AssertionError("%s exited with %s; output:\n%s" % (what, node.proc.returncode, node.output()))
        return any(line.startswith("ready") for line in node.lines)
    wait_until(ready, timeout, what)
    return [line for line in node.lines if line.startswith("ready")][0]


# The programs' own measure of a joint that stands (doc/motion_supervision.md):
# within 1e-6 rad of where it was. A moving joint changes by far more between
# samples; the trajectory controller's hold of a position varies by about
# 1e-23 rad. A stop that the controller decelerates from a creep (a motion
# stopped as it starts) may still move it by less than that after the program
# has seen the arm stand and ended.
STANDING = 1e-6


def arm_joints(master):
    """The group's joints by name, from the node that owns them on the row."""
    return Joints(master, "/joint_states", source=JOINT_SOURCE[ROW], names=ARM_JOINTS, tolerance=STANDING)


def shared_arm(master):
    """The joints of a module's cell, once the arm stands: a case that went wrong
    before may have left it moving."""
    joints = arm_joints(master)
    try:
        def standing():
            changes = joints.changes()
            return (joints.latest() or 0.0) - (changes[-1] if changes else 0.0) > 0.5
        wait_until(standing, 120, "the arm of the module's cell standing")
    except BaseException:
        joints.node.kill()
        raise
    return joints


def node_pid(master, name):
    """The process id of a node, asked of the node itself."""
    code, message, uri = master_api(master).lookupNode("/cellwork_test", name)
    assert code == 1, message
    code, message, pid = xmlrpc.client.ServerProxy(uri).getPid("/cellwork_test")
    assert code == 1, message
    return pid


def texts(node):
    return [r.text for r in node.records()]


def is_confirmation(text, allowed):
    return text in allowed


def assert_stood_still_after(joints, since, until, what):
    """No change of the arm's joints in (since, until]; waits for joint states past `until`."""
    wait_until(lambda: (joints.latest() or 0.0) > until, until - time.monotonic() + 30,
               "the arm's joint states until %.1f s after %s" % (until - since, what))
    moved = [t for t in joints.changes() if since < t <= until]
    assert not moved, "the arm moved %.3f s after %s" % (moved[-1] - since, what)


def assert_stands_after_exit(joints, exited):
    """The arm stands once the program has ended: it never leaves it moving."""
    wait_until(lambda: (joints.latest() or 0.0) > exited + SETTLE, SETTLE + 30,
               "the arm's joint states %.1f s after the exit" % SETTLE)
    later = [t for t in joints.changes() if t > exited + IN_FLIGHT]
    assert not later, "the arm moved on after the program had ended: %d changes, the last %.3f s after" % (
        len(later), later[-1] - exited)


def assert_stopped(joints, interrupted, exited):
    """The arm was moving, then stood within its stop's duration and margin, and stands after the exit."""
    last = joints.last_change(interrupted - 0.5)
    assert last is not None and last >= interrupted - 0.25, "the arm was not moving"
    bound = STOP_DURATION[ROW] + STOP_MARGIN
    assert last <= interrupted + bound, "the arm moved until %.3f s after the interrupt (bound %.1f s)" % (
        last - interrupted, bound)
    assert_stands_after_exit(joints, exited)


# Cells of this module, shared by its cases on a worker: "slow" (platforms.py),
# and on MoveIt "slow_planning": OMPL's RRT* as the group's planner, which
# plans for the whole planning time (the harness's short one), so that move()
# is still planning for a second and more after its goal was sent.
OMPL = "/move_group/planning_pipelines/ompl"
SLOW_PLANNER = """
  <rosparam ns="%s">
    planner_configs:
      RRTstar:
        type: geometric::RRTstar
    panda_arm:
      default_planner_config: RRTstar
      planner_configs: [RRTstar]
  </rosparam>
""" % OMPL


# The joints that lag, every one (a plan's inverse kinematics may reach the goal
# with little motion of any one joint, which would then keep up), and how fast
# they may follow: a hundredth of their velocity limits, far behind any motion
# of the cell, beyond the path tolerance (0.1 rad) within a few seconds.
LAGGING_JOINT = ",".join("panda_joint%d" % i for i in range(1, 8))
LAGGING = '  <param name="/cell_hardware/lag_velocity_scale" type="double" value="0.01" />\n'
# MoveIt's velocity scaling of a motion that lasts hours.
OVERLONG_SCALING = "0.0001"


def moveit_cell(master, tmp_path, args, extra=""):
    """launch/moveit/cell.launch with `args` ({name: value}) and the row's
    controllers, and `extra` launch XML after it, in a launch file of its own."""
    args = dict(args, controllers=ROW)
    launch = tmp_path / "cell.launch"
    launch.write_text('<launch>\n  <include file="%s">\n%s  </include>\n%s</launch>\n' % (
        os.path.join(REPO, "launch", "moveit", "cell.launch"),
        "".join('    <arg name="%s" value="%s" />\n' % kv for kv in sorted(args.items())), extra))
    node = Node(master, ["roslaunch", str(launch)])
    try:
        wait_until(lambda: PLATFORM._ready(node), 120, "move_group: %r, and the controllers" % PLATFORM.READY)
    except BaseException:
        stop_cell(node)
        raise
    return platforms.Cell(node)


# "steady" on MoveIt: a motion of about 6 s, slow enough for the chain's
# trajectory controller under a load that takes every core; on the stand-in,
# whose server is the arm, the default cell's. "over_ten_s": about 12 s on the
# stand-in, just past the 10 s that a deadline from a failed plan would allow.
STEADY_SCALING = "0.2"
OVER_TEN_S_SCALING = "0.13"


def start_cell(master, kind, tmp_path):
    if kind == "steady" and ROW != SIM:
        return moveit_cell(master, tmp_path, {"velocity_scaling": STEADY_SCALING})
    if kind == "steady":
        return PLATFORM.start_cell(master, "default", tmp_path)
    if kind == "over_ten_s":
        return platforms.Cell(launch_cell(master, "config:=%s" % PLATFORM._config(
            tmp_path, "velocity_scaling: 0.5", "velocity_scaling: " + OVER_TEN_S_SCALING)))
    if kind == "slow_planning" and ROW == SIM:
        return PLATFORM.start_cell(master, "slow", tmp_path)
    if kind == "slow_planning":
        return moveit_cell(master, tmp_path, {"velocity_scaling": "0.1"}, SLOW_PLANNER)
    if kind == "lagging":
        return moveit_cell(master, tmp_path, {"lagging_joint": LAGGING_JOINT}, LAGGING)
    if kind == "overlong":
        return moveit_cell(master, tmp_path, {"velocity_scaling": OVERLONG_SCALING})
    return PLATFORM.start_cell(master, kind, tmp_path)


def planning_env(kind):
    """The program's environment on a cell: the short planning time on MoveIt's slow planner."""
    return harness.SHORT_PLANNING if kind == "slow_planning" and ROW != SIM else {}


@pytest.fixture
def fresh_cell(tmp_path):
    """fresh_cell(kind) starts a cell for one case; returns its master."""
    stops = []

    def start(kind):
        master = Master()
        stops.append(master.stop)
        stops.append(start_cell(master, kind, tmp_path).stop)
        return master

    yield start
    harness.end_all(stops)


# (moment, cell) of the interrupt on each row. "goal_sent": the moment the
# program's goal reaches /move_group/goal; "planning": once move_group reports
# that goal active, while it plans (the cell's planner takes its whole time).
INTERRUPTS = {
    SIM: [("pause", "slow"), ("goal_sent", "slow"), ("motion", "slow")],
    FAKE: [("pause", "slow"), ("goal_sent", "slow_planning"), ("planning", "slow_planning"), ("motion", "slow")],
    ROS_CONTROL: [("pause", "slow"), ("goal_sent", "slow_planning"), ("planning", "slow_planning"), ("motion", "slow")],
}


@pytest.mark.parametrize("moment,kind", INTERRUPTS[ROW], ids=[m for m, _ in INTERRUPTS[ROW]])
def test_interrupt_stops_the_arm(shared_cell, moment, kind):
    master = shared_cell(kind)
    joints = shared_arm(master)
    # The pause in full where the interrupt must find the program in it, or the
    # goal's watcher, started once the program has connected, must be ready before its goal.
    node = program_node(master, env=dict(harness.FULL_PAUSE if moment != "motion" else {},
                                         **planning_env(kind)))
    trigger = None
    try:
        if moment == "pause":
            node.wait_for(lambda rs: PLATFORM.connected(master, node, "pose_mover"), timeout=60,
                          what="the client connected")
            interrupted = time.monotonic()
            node.proc.send_signal(signal.SIGINT)
        elif moment == "motion":
            joints.wait_for_planned_motion(node, PLAN_OK)
            interrupted = time.monotonic()
            node.proc.send_signal(signal.SIGINT)
        else:
            node.wait_for(lambda rs: PLATFORM.connected(master, node, "pose_mover"), timeout=60,
                          what="the client connected")
            trigger = helper(master, "goal_interrupt.py", "sent" if moment == "goal_sent" else "active",
                             node.proc.pid, NODE_NAMES["pose_mover"] + "-", GOAL_TYPE[ROW])
            wait_ready(trigger, "the goal's watcher")
            # The plan takes the planner's whole time on MoveIt.
            trigger.wait_for(lambda rs: any(line.startswith("interrupted") for line in trigger.lines),
                             timeout=60 + 2 * PLANNING_TIME, what="the program's goal")
            interrupted = float([line for line in trigger.lines if line.startswith("interrupted")][0].split()[1])
        status = node.wait_exit(EXIT_WITHIN)
        exited = time.monotonic()

        if moment == "pause":
            assert_stood_still_after(joints, interrupted, exited + SETTLE, "the interrupt")
            assert status == 0 and texts(node) == [], node.output()
            return
        if moment == "motion":
            assert_stopped(joints, interrupted, exited)
        elif ROW == SIM:
            # The stand-in starts executing as soon as it has its goal.
            last = joints.last_change(interrupted - 0.5)
            assert last is None or last <= interrupted + STOP_DURATION[ROW] + STOP_MARGIN, node.output()
            assert_stands_after_exit(joints, exited)
        else:
            # Stopped while planning, the goal never moves the arm: neither when
            # the planning ends nor at any time after the program has ended.
            assert_stood_still_after(joints, interrupted,
                                     max(exited, interrupted + PLANNING_TIME + EXECUTION_START) + SETTLE,
                                     "the interrupt")
        records = node.records()
        assert [r.text for r in records[:2]] == [PLAN_OK, STOPPING[2]] and records[1] == STOPPING, node.output()
        allowed = CONFIRMED_WHILE_PLANNING[ROW] if moment in ("goal_sent", "planning") else CONFIRMED_BY_SERVER[ROW]
        assert len(records) == 3 and records[2].level == "INFO" and is_confirmation(records[2].text, allowed), \
            node.output()
        assert status == 0, node.output()
    finally:
        node.kill()
        joints.node.kill()
        if trigger is not None:
            trigger.kill()


def stray(master, kind):
    prefix = NODE_NAMES["pose_mover"] + "-"
    if kind == "status_empty":
        return helper(master, "stray_publisher.py", "status_empty", 10)
    if kind == "result":
        return helper(master, "stray_publisher.py", "result", RESULT_TYPE[ROW], prefix, 10)
    if kind == "mirror":
        return helper(master, "stray_publisher.py", "mirror", prefix, 10)
    if kind == "fingers":
        return helper(master, "stray_publisher.py", "joints", ",".join(FINGER_JOINTS), 50)
    if kind == "arm_names":
        return helper(master, "stray_publisher.py", "joints", ",".join(ARM_JOINTS), 50)
    raise ValueError(kind)


# What another node publishes during a motion: an empty status array on
# move_group/status, a result for the program's goal id on move_group/result,
# two finger joints, constant, on /joint_states.
STRAYS = {row: ["status_empty", "result", "fingers"] for row in (SIM, FAKE, ROS_CONTROL)}
# The motion is interrupted once it has gone on for this long after the stray messages began.
FOOLED_WITHIN = 0.5


@pytest.mark.parametrize("kind", STRAYS[ROW])
def test_stray_publishers_do_not_end_the_supervision(shared_cell, kind):
    """The stray messages never leave the arm moving: the program goes on
    watching the motion and its interrupt stops the arm; or, where they fool
    the planning interface's own action client (move() returns), the program
    sees the motion go on and stops the arm itself, with an Error line and
    status 1. Never the not-moved line and an exit with the arm moving."""
    master = shared_cell("slow")
    joints = shared_arm(master)
    node = program_node(master)
    other = None
    try:
        joints.wait_for_planned_motion(node, PLAN_OK)
        other = stray(master, kind)
        wait_ready(other, "the stray publisher")
        since = time.monotonic()

        def moved_on():
            later = [t for t in joints.changes() if t > since]
            return bool(later) and later[-1] - later[0] >= FOOLED_WITHIN
        wait_until(lambda: node.proc.poll() is not None or moved_on() or
                   any(r.level == "ERROR" for r in node.records()), 60,
                   "the arm moving on or the program ending; the program:\n" + node.output())
        interrupted = None
        if all(r.level != "ERROR" for r in node.records()) and node.proc.poll() is None:
            interrupted = time.monotonic()
            node.proc.send_signal(signal.SIGINT)
            status = node.wait_exit(EXIT_WITHIN)
            exited = time.monotonic()
            records = node.records()
            # Unless the program saw through them just as the interrupt came: then its own stop, below.
            if records[1:2] == [STOPPING]:
                assert records[0].text == PLAN_OK, node.output()
                assert len(records) == 3 and is_confirmation(records[2].text, CONFIRMED_BY_SERVER[ROW]), \
                    node.output()
                assert status == 0, node.output()
                assert_stopped(joints, interrupted, exited)
                return
        else:
            status = node.wait_exit(EXIT_WITHIN)
            exited = time.monotonic()
        records = node.records()
        assert_stands_after_exit(joints, exited)
        assert records[0].text == PLAN_OK and records[1].level == "ERROR", \
            "the program took the stray messages for the server's word:\n" + node.output()
        stops = [r.text for r in records if r.text.startswith(STOPPED)]
        assert len(stops) == 1 and is_confirmation(stops[0], CONFIRMED_BY_SERVER[ROW]), node.output()
        # The not-moved line, but for an interrupt in the program's own stop: ROS
        # is shut down then, and no line comes after the stop's. The Error's status either way.
        last = (NOT_MOVED,) if interrupted is None else (NOT_MOVED, stops[0])
        assert records[-1].text in last and status == 1, node.output()
    finally:
        node.kill()
        joints.node.kill()
        if other is not None:
            other.kill()


# (stray, how the stop may be confirmed) once move_group is stopped (SIGSTOP)
# mid-motion and the program has noticed: None when it must not be confirmed.
# A stopped server cannot end its goal, so no row confirms the stop, whatever
# the joints show: not the stand-in's (it is the arm, and publishes no joint
# states when stopped, and nothing else may stand in for them, not even a node
# that names the arm's joints), not fake controllers' joint_state_publisher, nor
# the chain's controller, which the program's cancel stops.
HUNG = {
    SIM: [("fingers", None), ("arm_names", None), ("mirror", None)],
    FAKE: [("fingers", None), ("mirror", None)],
    ROS_CONTROL: [("fingers", None), ("mirror", None)],
}
# A hung server is reported on the program's own evidence (silence, or the
# arm's progress), long before the motion's deadline (its planned duration,
# over 10 s on the slow cell, times 1.5, plus 10 s).
HUNG_REPORTED_WITHIN = 10.0


@pytest.mark.parametrize("kind,confirmation", HUNG[ROW], ids=[k for k, _ in HUNG[ROW]])
def test_hung_server_beside_stray_publishers(fresh_cell, kind, confirmation):
    master = fresh_cell("slow")
    joints = arm_joints(master)
    node = program_node(master)
    other = None
    pid = None
    try:
        joints.wait_for_planned_motion(node, PLAN_OK)
        other = stray(master, kind)
        wait_ready(other, "the stray publisher")
        pid = node_pid(master, "/move_group")
        hung = time.monotonic()
        os.kill(pid, signal.SIGSTOP)
        records = node.wait_for(lambda rs: any(r.level == "ERROR" for r in rs), timeout=HUNG_REPORTED_WITHIN + 30,
                                what="an Error line")
        reported = time.monotonic() - hung
        status = node.wait_exit(EXIT_WITHIN)
        exited = time.monotonic()
        records = node.records()
        error = [r for r in records if r.level == "ERROR"][0]
        assert not error.text.startswith(DEADLINE), node.output()
        assert reported < HUNG_REPORTED_WITHIN, "reported %.1f s after the server hung:\n%s" % (
            reported, node.output())
        stops = [r.text for r in records if r.text.startswith(STOPPED)]
        if confirmation is None:
            assert not stops, "a stop reported as confirmed that nothing but the arm's source could confirm:\n" + \
                node.output()
        else:
            assert len(stops) == 1 and is_confirmation(stops[0], confirmation), \
                node.output()
        assert records[0].text == PLAN_OK and records[-1].text == NOT_MOVED, node.output()
        assert REACHED not in [r.text for r in records], node.output()
        assert status == 1, node.output()
        if ROW != SIM:
            assert_stands_after_exit(joints, exited)
    finally:
        node.kill()
        joints.node.kill()
        if other is not None:
            other.kill()
        if pid is not None:
            os.kill(pid, signal.SIGCONT)


def switch_off(master):
    call = Node(master, ["rosservice", "call", "/controller_manager/switch_controller",
                         "{start_controllers: [], stop_controllers: [%s], strictness: 2}" % CONTROLLER])
    assert call.wait_exit(60) == 0 and "ok: True" in call.output(), call.output()


def switch_on(master):
    call = Node(master, ["rosservice", "call", "/controller_manager/switch_controller",
                         "{start_controllers: [%s], stop_controllers: [], strictness: 2}" % CONTROLLER])
    assert call.wait_exit(60) == 0 and "ok: True" in call.output(), call.output()


def kill_hardware(master):
    os.kill(node_pid(master, "/cell_hardware"), signal.SIGKILL)


# (fault, cell, how it is brought about once the arm moves; None: the cell's own).
CHAIN_FAULTS = [("controller_switched_off", "slow", switch_off), ("hardware_killed", "slow", kill_hardware),
                ("lagging_joint", "lagging", None)]
# MoveIt itself reports a killed hardware node only as a trajectory that takes
# too long (11.6-14.2 s later); the program says so within about a second.
CHAIN_REPORTED_WITHIN = 5.0


@pytest.mark.parametrize("fault,kind,cause", CHAIN_FAULTS, ids=[f[0] for f in CHAIN_FAULTS])
def test_chain_failure_is_reported(shared_cell, fresh_cell, fault, kind, cause):
    """An Error line that names the controller and MoveIt's error code, no positive line, status 1."""
    # A switched-off controller is switched on again: the cell serves the next case.
    shared = fault == "controller_switched_off"
    master = shared_cell(kind) if shared else fresh_cell(kind)
    joints = shared_arm(master) if shared else arm_joints(master)
    node = program_node(master)
    caused = False
    try:
        if cause is not None:
            joints.wait_for_planned_motion(node, PLAN_OK)
            failed = time.monotonic()
            cause(master)
            caused = True
        else:
            node.wait_for(lambda rs: any(r.text == PLAN_OK for r in rs), timeout=60, what="the plan line")
            failed = time.monotonic()
        records = node.wait_for(lambda rs: any(r.level == "ERROR" for r in rs), timeout=60, what="an Error line")
        reported = time.monotonic() - failed
        status = node.wait_exit(EXIT_WITHIN)
        records = node.records()
        named = [r for r in records if r.level == "ERROR" and CONTROLLER in r.text and
                 any(re.search(r"\b%s\b" % code, r.text) for code in ERROR_CODE_NAMES)]
        assert named, "no Error line names %s and MoveIt's error code:\n%s" % (CONTROLLER, node.output())
        assert records[0].text == PLAN_OK and records[-1].text == NOT_MOVED, node.output()
        assert REACHED not in [r.text for r in records], node.output()
        assert status == 1, node.output()
        if fault == "hardware_killed":
            assert reported < CHAIN_REPORTED_WITHIN, "reported %.1f s after the kill:\n%s" % (reported, node.output())
    finally:
        node.kill()
        joints.node.kill()
        if shared and caused:
            switch_on(master)


# Clients loading the planning server back to back during a healthy motion:
# /compute_ik on MoveIt (ik_flood.py), planning requests on the stand-in
# (peer_flood_test plan), each running inverse kinematics to its time limit.
# The stand-in refuses what its slots cannot take at once: a client pauses
# after a refusal, which keeps the slots full without a busy loop of refusals
# (bench/stop_under_load.py measures that one).
LOADS = {row: [16, 64] for row in (SIM, FAKE, ROS_CONTROL)}
FLOOD_SECONDS = 600
REFUSED_PAUSE_MS = 50


def start_flood(master, clients):
    """The loading clients, connected but idle until load(flood), so that the
    load starts at once where the case needs it."""
    argv = ([binary("peer_flood_test"), "plan", str(clients), str(FLOOD_SECONDS), str(REFUSED_PAUSE_MS)]
            if ROW == SIM else [ROS_PYTHON, os.path.join(HERE, "ik_flood.py"), str(clients), str(FLOOD_SECONDS)])
    flood = Node(master, argv + ["cue"], stdin=True)

    def connected():
        if flood.proc.poll() is not None:
            raise AssertionError("the loading clients exited with %s; output:\n%s" % (flood.proc.returncode,
                                                                                    flood.output()))
        return "connected" in flood.lines
    wait_until(connected, 120, "%d loading clients connected" % clients)
    return flood


def load(flood):
    """Starts the load of start_flood's clients; returns once they are loading."""
    flood.send("go")
    wait_ready(flood, "the loading clients")


@pytest.mark.parametrize("clients", LOADS[ROW])
def test_healthy_motion_under_load(fresh_cell, clients):
    """A busy server is not a dead one: the motion ends as it does without load."""
    master = fresh_cell("steady")
    joints = arm_joints(master)
    # Connected before the program, loading once the arm moves: the stand-in
    # refuses planning requests beyond its slots, the program's plan too; and
    # on the chain the trajectory controller took a goal that came under the
    # whole load as failed (ABORTED: CONTROL_FAILED, its hardware node starved).
    flood = start_flood(master, clients)
    node = program_node(master)
    try:
        joints.wait_for_planned_motion(node, PLAN_OK, timeout=120)
        load(flood)
        loaded = time.monotonic()
        status = node.wait_exit(300)
        exited = time.monotonic()
        # The motion is over: the load has done its part.
        flood.kill()
        assert texts(node) == [PLAN_OK, REACHED], node.output()
        assert status == 0, node.output()
        # The load came while the arm moved, or the case tested nothing.
        assert any(t > loaded for t in joints.changes()), \
            "the motion had ended before the %d clients were loading the server" % clients
        assert_stands_after_exit(joints, exited)
    finally:
        node.kill()
        joints.node.kill()
        flood.kill()


def start_refusing_planner(master):
    """A second stand-in server in /refusing whose reach limit refuses the goal: the program's plan() fails there."""
    with open(os.path.join(REPO, "urdf", "panda.urdf")) as f:
        platforms.set_param(master, "/refusing/robot_description", f.read())
    with open(os.path.join(REPO, "config", "panda_arm_unreachable.yaml")) as f:
        platforms.set_param(master, "/refusing/move_group", yaml.safe_load(f))
    node = Node(master, [binary("sim_move_group"), "__name:=move_group", "__ns:=/refusing"])
    wait_until(lambda: any(r.text == "Ready to plan and execute" for r in node.records(SERVER_LOGGER)), 60,
               "the refusing planning server")
    return node


# "replanned": plan() is refused (on another server), and move() plans again
# and executes a motion of over 10 s: the deadline is that
# trajectory's, not the 10 s of a failed plan. "overlong": the motion MoveIt
# plans at a velocity scaling of 1e-5 lasts days, beyond any maximum the
# supervision allows: it is stopped with an Error line at once.
DEADLINES = {SIM: ["replanned"], FAKE: ["overlong"], ROS_CONTROL: ["overlong"]}
PLAN_FAILED = "Visualizing plan FAILED"


@pytest.mark.parametrize("kind", DEADLINES[ROW])
def test_deadline_follows_the_executed_trajectory(fresh_cell, kind):
    master = fresh_cell("over_ten_s" if kind == "replanned" else kind)
    joints = arm_joints(master)
    node = None
    try:
        if kind == "replanned":
            start_refusing_planner(master)
            node = Node(master, [binary("pose_mover"), "plan_pose:=/refusing/plan_pose"])
            status = node.wait_exit(300)
            assert texts(node) == [PLAN_FAILED, REACHED], node.output()
            assert status == 0, node.output()
            return
        node = program_node(master)
        # Stopped at once: the arm may not move far enough to be seen moving.
        node.wait_for(lambda rs: any(r.text == PLAN_OK for r in rs), timeout=120, what="the plan line")
        records = node.wait_for(lambda rs: any(r.level == "ERROR" for r in rs), timeout=EXIT_WITHIN,
                                what="an Error line")
        status = node.wait_exit(EXIT_WITHIN)
        exited = time.monotonic()
        records = node.records()
        assert records[0].text == PLAN_OK and records[1].level == "ERROR", node.output()
        assert records[-1].text == NOT_MOVED and REACHED not in texts(node), node.output()
        assert status == 1, node.output()
        assert_stands_after_exit(joints, exited)
    finally:
        if node is not None:
            node.kill()
        joints.node.kill()


# Reports in the owner's name (the connection header's callerid), which the
# owner check cannot catch: an ABORTED of the controller's running goal on its
# status and result (the chain), and a SUCCEEDED result of the program's goal
# while the server still runs it, planning on MoveIt (slow_planning) and
# executing on the stand-in. Either way the program ends the motion as failed,
# and only once the arm has really stopped.
FORGERIES = {
    SIM: [("server_succeeded", "slow")],
    FAKE: [("server_succeeded", "slow_planning")],
    ROS_CONTROL: [("controller_aborted", "slow"), ("server_succeeded", "slow_planning")],
}
# A forged controller failure stops the arm at once: the cancel goes to the
# controller within a status period, then the controller decelerates.
FORGED_STOP_WITHIN = 0.3


def forger(master, kind):
    prefix = NODE_NAMES["pose_mover"] + "-"
    if kind == "controller_aborted":
        return helper(master, "forger.py", kind, "/%s/follow_joint_trajectory" % CONTROLLER, "/cell_hardware", 20)
    return helper(master, "forger.py", kind, GOAL_TYPE[ROW], RESULT_TYPE[ROW], prefix, "/move_group", 20)


@pytest.mark.parametrize("kind,cell", FORGERIES[ROW], ids=[k for k, _ in FORGERIES[ROW]])
def test_forged_reports_do_not_end_the_supervision(fresh_cell, kind, cell):
    master = fresh_cell(cell)
    joints = arm_joints(master)
    node = program_node(master, env=planning_env(cell))
    forged = None
    try:
        if kind == "controller_aborted":
            joints.wait_for_planned_motion(node, PLAN_OK)
        forged = forger(master, kind)
        began = float(wait_ready(forged, "the forger", timeout=120).split()[2])
        status = node.wait_exit(EXIT_WITHIN)
        exited = time.monotonic()
        records = node.records()
        assert_stands_after_exit(joints, exited)
        if kind == "controller_aborted":
            last = joints.last_change(began - 0.5)
            bound = STOP_DURATION[ROW] + FORGED_STOP_WITHIN + STOP_MARGIN
            assert last is not None and last <= began + bound, \
                "the arm moved until %s s after the forgery began (bound %.1f s)" % (
                    None if last is None else "%.3f" % (last - began), bound)
            # MoveIt takes the forgery too and ends its execution, so which the
            # program sees first (the controller's end, or move()'s return while the
            # controller runs on) is a race of theirs: either way an Error line that stops the arm.
            assert records[1].level == "ERROR" and records[1].text.endswith("stopping the arm"), node.output()
        else:
            assert records[1] == ("ERROR", "ros.cellwork",
                                  "move() returned error code 1 (SUCCESS) while the motion goes on (the move_group "
                                  "action server '/move_group' reports its goal as ACTIVE): stopping the arm"), \
                node.output()
        assert [r.text for r in records] == [PLAN_OK, records[1].text, SERVER_ENDED, NOT_MOVED], node.output()
        assert status == 1, node.output()
    finally:
        node.kill()
        joints.node.kill()
        if forged is not None:
            forged.kill()


@pytest.mark.parametrize("clients", [16, 64])
def test_interrupt_as_move_starts_under_load(fresh_cell, clients):
    """move_group under load takes a queued goal seconds after it came, and may
    still execute it: the program ends only once the server has ended the goal,
    and never leaves the arm moving."""
    master = fresh_cell("slow")
    joints = arm_joints(master)
    # The program with its full pause, in which the goal's watcher, started once
    # the program has connected, gets ready before the goal; then the load, which
    # its goal finds.
    flood = node = trigger = None
    try:
        flood = start_flood(master, clients)
        node = program_node(master, env=harness.FULL_PAUSE)
        node.wait_for(lambda rs: PLATFORM.connected(master, node, "pose_mover"), timeout=60,
                      what="the client connected")
        trigger = helper(master, "goal_interrupt.py", "sent", node.proc.pid, NODE_NAMES["pose_mover"] + "-",
                         GOAL_TYPE[ROW])
        wait_ready(trigger, "the goal's watcher")
        load(flood)
        loaded = time.monotonic()
        trigger.wait_for(lambda rs: any(line.startswith("interrupted") for line in trigger.lines),
                         timeout=120, what="the program's goal")
        interrupted = float([line for line in trigger.lines if line.startswith("interrupted")][0].split()[1])
        assert interrupted > loaded, "the program's goal came %.2f s before the load" % (loaded - interrupted)
        status = node.wait_exit(EXIT_WITHIN)
        exited = time.monotonic()
        assert_stands_after_exit(joints, exited)
        records = node.records()
        assert [r.text for r in records[:2]] == [PLAN_OK, STOPPING[2]], node.output()
        # Status 0 only with the stop confirmed; an unconfirmed one says so and ends with 1.
        confirmed = records[2:] == [("INFO", "ros.cellwork", SERVER_ENDED)]
        assert (status == 0) == confirmed, node.output()
        if not confirmed:
            assert len(records) == 3 and records[2].level == "ERROR" and \
                records[2].text.startswith("The arm's stop is not confirmed "), node.output()
    finally:
        if node is not None:
            node.kill()
        joints.node.kill()
        for other in (flood, trigger):
            if other is not None:
                other.kill()


# A controller that decelerates over 3 s: longer than any fixed window for the
# stop, within the program's bound for it.
SLOW_STOP = 3.0


def test_slow_stop_is_waited_for(fresh_cell, tmp_path):
    master = Master()
    cell = moveit_cell(master, tmp_path, {}, '  <param name="/%s/stop_trajectory_duration" type="double" value="%s" />\n'
                       % (CONTROLLER, SLOW_STOP))
    joints = arm_joints(master)
    node = program_node(master)
    try:
        joints.wait_for_planned_motion(node, PLAN_OK)
        interrupted = time.monotonic()
        node.proc.send_signal(signal.SIGINT)
        status = node.wait_exit(EXIT_WITHIN)
        exited = time.monotonic()
        assert texts(node) == [PLAN_OK, STOPPING[2], SERVER_ENDED], node.output()
        assert status == 0, node.output()
        last = joints.last_change(interrupted - 0.5)
        assert last is not None and last <= interrupted + SLOW_STOP + STOP_MARGIN, node.output()
        assert_stands_after_exit(joints, exited)
    finally:
        node.kill()
        joints.node.kill()
        harness.end_all([cell.stop, master.stop])


def test_cancels_name_only_the_programs_own_goals(shared_cell):
    """The program's cancels name its goals by id with a zero stamp: a stamp
    would also cancel every other client's goal stamped before it."""
    master = shared_cell("slow")
    joints = shared_arm(master)
    node = program_node(master)
    topics = ["/move_group/cancel:actionlib_msgs/GoalID"]
    if ROW == ROS_CONTROL:
        topics.append("/%s/follow_joint_trajectory/cancel:actionlib_msgs/GoalID" % CONTROLLER)
    watch = helper(master, "topic_recorder.py", *topics)
    try:
        joints.wait_for_planned_motion(node, PLAN_OK)
        wait_ready(watch, "the cancel recorder")
        node.proc.send_signal(signal.SIGINT)
        assert node.wait_exit(EXIT_WITHIN) == 0, node.output()
        cancels = [json.loads(line) for line in watch.lines if line.startswith("{")]
        assert cancels, "no cancel was sent:\n" + node.output()
        prefix = NODE_NAMES["pose_mover"] + "-"
        for cancel in cancels:
            assert cancel["msg"]["stamp"] == 0.0, cancels
            assert cancel["msg"]["id"].startswith(prefix) or "follow_joint_trajectory" in cancel["topic"], cancels
            assert cancel["msg"]["id"], cancels
    finally:
        node.kill()
        joints.node.kill()
        watch.kill()


def test_joint_source_without_the_groups_joints_confirms_nothing(fresh_cell):
    """The configured joint-state source passes the owner check; the joints of
    another arm in its messages are not the group's, and the motion cannot be
    confirmed from them. On the chain the controller's state shows the arm."""
    master = fresh_cell("default")
    other = helper(master, "stray_publisher.py", "joints", ",".join("other_joint%d" % n for n in range(1, 8)), 50,
                   "__name:=cellwork_stray_joints")
    node = Node(master, [binary("pose_mover"), "_joint_state_source:=%s" % "/cellwork_stray_joints"])
    try:
        status = node.wait_exit(300)
        records = node.records()
        if ROW == ROS_CONTROL:
            assert texts(node) == [PLAN_OK, REACHED] and status == 0, node.output()
            return
        assert records[0].text == PLAN_OK and records[1].level == "ERROR", node.output()
        assert "no joint states come from '/cellwork_stray_joints'" in records[1].text, node.output()
        assert not any(r.text.startswith(STOPPED) for r in records), node.output()
        assert records[-1].text == NOT_MOVED and status == 1, node.output()
    finally:
        node.kill()
        other.kill()
