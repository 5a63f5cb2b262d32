# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The simulated cell's planning server under other peers' traffic (peer_flood_test, on
loopback, bounded in count and time): the arm still stops when its motion is interrupted,
a real client still gets its result, excess work is refused with a code and a reason, and
what no peer should be able to do (recall every later goal, send absurd trajectories) is
refused or ignored."""
import math
import time

import pytest

from harness import Node, binary, wait_until
from platforms import SIM, SimPlatform
from simcell import (FIXED_GOAL, JOINT_STATES, PREEMPTED, SERVER_LOGGER, SUCCESS, Probe, Recorder, launch_cell,
                     start_probe, stop_cell)
from test_motion_faults import PLAN_OK

# The stand-in server is the subject: where the motion programs are built
# against MoveIt they cannot use it, and these cases are skipped.
RUNS_ON = (SIM,)

INVALID_MOTION_PLAN = -2
INVALID_GROUP_NAME = -15
STATUS = ("/move_group/status", "actionlib_msgs/GoalStatusArray")
# The Panda's joint velocity limits (rad/s), from the model.
VELOCITY_LIMITS = [2.175] * 4 + [2.61] * 3


def start_flood(master, *args):
    flood = Node(master, [binary("peer_flood_test")] + [str(a) for a in args])
    try:
        wait_until(lambda: _ready(flood), 60, "peer_flood_test %s to start" % args[0])
    except AssertionError:
        flood.kill()
        raise
    return flood


def _ready(flood):
    if flood.proc.poll() is not None:
        raise AssertionError("peer_flood_test exited with %s; output:\n%s" % (flood.proc.returncode, flood.output()))
    return "ready" in flood.lines or "sent" in flood.lines


def summary(flood, key):
    """The flood's closing line "KEY N NAME N ...", as {KEY: N, NAME: N, ...}, and its text line, if any."""
    assert flood.wait_exit(60) == 0, flood.output()
    fields = [l for l in flood.lines if l.startswith(key + " ")][-1].split()
    seen = dict(zip(fields[::2], fields[1::2]))
    seen["text"] = "".join(l[5:] for l in flood.lines if l.startswith("text "))
    return seen


# (flood, its arguments after the mode): planning requests that run inverse kinematics to
# its time limit from many clients, and cancels of made-up goal ids, for 3 s: the interrupt
# comes as the flood starts, and the case reads the joint states 1.5 s beyond it.
FLOODS = [("plan", 64, 3), ("cancel", 20000, 3)]


@pytest.mark.parametrize("flood_args", FLOODS, ids=["%s-%s" % f[:2] for f in FLOODS])
def test_interrupted_motion_stops_under_a_flood(slow_cell, joints, flood_args):
    master = slow_cell
    mover = Node(master, [binary("pose_mover")])
    flood = None
    try:
        joints.wait_for_planned_motion(mover, PLAN_OK)
        # The flood starts once the motion runs: under it, planning the motion may be refused too.
        flood = start_flood(master, *flood_args)
        interrupted = time.monotonic()
        mover.interrupt(10)
        wait_until(lambda: (joints.latest() or 0.0) > interrupted + 1.5, 30, "joint states after the interrupt")
        last_change = joints.last_change(interrupted - 0.5)
        assert last_change is not None and last_change >= interrupted - 0.25, "the arm was not moving"
        assert last_change <= interrupted + SimPlatform.stop_within, \
            "the arm moved until %.3f s after the interrupt" % (last_change - interrupted)
        if flood_args[0] == "plan":
            seen = summary(flood, "clients")
            # Every call is answered: planned (failing, as the pose is unreachable) or refused at once.
            assert (seen["clients"], seen["failed"], seen["other"]) == ("64", "0", "0"), seen
            assert int(seen["refused"]) > 0, seen
    finally:
        mover.kill()
        if flood is not None:
            flood.kill()


@pytest.fixture
def server(master):
    """The simulated cell, with its log."""
    node = launch_cell(master)
    yield node
    stop_cell(node)


def logged(node, prefix):
    return any(r.level == "WARN" and r.text.startswith(prefix) for r in node.records(SERVER_LOGGER))


def test_goal_flood_leaves_a_client_its_result(master, server):
    flood = start_flood(master, "goal", 5000, 8)
    try:
        client = start_probe(master, "move", *FIXED_GOAL)
        result = Probe(client, client.wait_exit(60))
        seen = summary(flood, "goals")
    finally:
        flood.kill()
    # The flood's admitted goals preempt the client's, as any newer goal does; either way it hears.
    assert result.status == 0, result.node.output()
    assert result.code() in (SUCCESS, PREEMPTED), result.node.output()
    assert int(seen["rejected"]) > 0, seen
    assert seen["text"].startswith("more than 10 goals per second from '/peer_flood"), seen
    assert logged(server, "Refused a goal: more than 10 goals per second from '/peer_flood"), server.output()


# What the server would otherwise keep for good: a cancel of every goal stamped before 2096,
# or a goal stamped then, newer than any goal to come.
STAMPED = [("stamped_cancel", "Ignored a cancel request from '/peer_flood"),
           ("stamped_goal", "Refused a goal: the goal is stamped ")]


@pytest.mark.parametrize("mode,warning", STAMPED, ids=[s[0] for s in STAMPED])
def test_request_stamped_far_ahead_leaves_later_goals_alone(master, server, mode, warning):
    sender = start_flood(master, mode, 3976214400)
    try:
        wait_until(lambda: logged(server, warning), 30, "the server's warning %r" % warning)
        moved = start_probe(master, "move", *FIXED_GOAL)
        outcome = Probe(moved, moved.wait_exit(60))
    finally:
        sender.kill()
    assert outcome.status == 0
    assert outcome.code() == SUCCESS, outcome.node.output()


# (kind of trajectory, final state, error code, status text)
TRAJECTORIES = [
    ("valid", "SUCCEEDED", SUCCESS, ""),
    ("absurd_velocity", "ABORTED", INVALID_MOTION_PLAN,
     "velocity of joint 'panda_joint1' at point 50 exceeds the velocity limit of 2.175000 rad/s"),
    ("step_to_full_speed", "ABORTED", INVALID_MOTION_PLAN,
     "velocity change of joint 'panda_joint1' at point 1 exceeds the acceleration bound of 7.500000 rad/s^2"),
    ("million_points", "REJECTED", INVALID_MOTION_PLAN, "the trajectory has 1000001 points, more than 100000"),
    ("megabyte_group", "REJECTED", INVALID_GROUP_NAME, "the group name is 1048576 bytes long, more than 256"),
]


@pytest.fixture(scope="module")
def recorded_cell(shared_cell):
    master = shared_cell("default")
    recorder = Recorder(master, JOINT_STATES, STATUS)
    yield master, recorder
    recorder.stop()


@pytest.mark.parametrize("kind,state,code,text", TRAJECTORIES, ids=[t[0] for t in TRAJECTORIES])
def test_given_trajectories_beyond_the_bounds_are_refused(recorded_cell, kind, state, code, text):
    master, recorder = recorded_cell
    sender = Node(master, [binary("peer_flood_test"), "trajectory", kind])
    try:
        assert sender.wait_exit(120) == 0, sender.output()
    finally:
        sender.kill()
    line = [l for l in sender.lines if l.startswith("result ")][-1]
    assert line.rstrip().split(" ", 3)[1:] == [state, str(code)] + ([text] if text else []), line[:300]
    # Whatever was asked, the arm's published state stays finite and within its limits, and
    # no status echoes a request's text at length.
    for msg in recorder.messages(JOINT_STATES):
        assert all(math.isfinite(q) for q in msg["position"]), msg
        assert all(abs(v) <= limit * 1.001 for v, limit in zip(msg["velocity"], VELOCITY_LIMITS)), msg
    for msg in recorder.messages(STATUS):
        assert all(len(s["text"]) < 300 and len(s["goal_id"]["id"]) <= 256 for s in msg["status_list"]), msg
