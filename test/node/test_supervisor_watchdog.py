# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""supervisor_watchdog beside a real master, with the cell's parts as small
nodes (guard_cell.py): a motion program that sends move_group a goal, move_group
that passes it to the trajectory controller, the controller that reports it
and takes cancels. The program is lost by SIGSTOP, as a partition leaves it
to the robot side: its XML-RPC server no longer answers."""
import os
import re
import signal
import time

import pytest

from harness import Master, Node, ROS_PYTHON, binary, wait_until

CELL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guard_cell.py")
CONTROLLER = "/panda_arm_controller/follow_joint_trajectory"
# The guard's documented defaults: a probe every 0.1 s, lost after 1.5 s without an answer.
PERIOD = 0.1
GRACE = 1.5
# The documented bound (grace + a probe period) and what a busy machine adds to a timer and a message's way.
BOUND = GRACE + PERIOD
BUSY = 1.5


def peer(master, *args):
    return Node(master, [ROS_PYTHON, CELL] + list(args))


def line_of(node, prefix, timeout=30):
    def found():
        return any(l.startswith(prefix) for l in node.lines)
    wait_until(found, timeout, "%r from %s" % (prefix, " ".join(node.argv[1:])))
    return next(l for l in node.lines if l.startswith(prefix))


@pytest.fixture
def cell():
    master = Master()
    guard = Node(master, [binary("supervisor_watchdog")])
    guard.wait_for(lambda r: any(x.text.startswith("Guarding the motions of") for x in r), what="the guard's start")
    controller = peer(master, "controller")
    server = peer(master, "server")
    return master, guard, controller, server


def start_motion(master, guard, server, name):
    """A goal from node `name` through move_group to the controller; the ids of both."""
    supervisor = peer(master, "supervisor", name, "2")
    goal = line_of(supervisor, "sent ").split()[1]
    controller_goal = line_of(server, "forwarded /move_group-%s" % goal).split()[1]
    return supervisor, goal, controller_goal


def test_a_lost_supervisor_has_its_motion_cancelled_with_one_error_line(cell):
    master, guard, controller, server = cell
    supervisor, goal, controller_goal = start_motion(master, guard, server, "Pose_Mover")
    guard.wait_count("Watching goal %s on %s, supervised by /Pose_Mover" % (controller_goal, CONTROLLER), 1)

    supervisor.proc.send_signal(signal.SIGSTOP)
    stopped = time.monotonic()
    try:
        cancel = line_of(controller, "cancel %s " % controller_goal, timeout=BOUND + BUSY + 10)
        took = float(cancel.split()[2]) - stopped
        # Its last answer came at most a probe's way before the stop: not sooner than the grace after it.
        assert GRACE - 2 * PERIOD <= took <= BOUND + BUSY, took
        ends = [("INFO", "Goal %s of lost supervisor /Pose_Mover on %s ended: %s reports it PREEMPTED" % end)
                for end in ((controller_goal, CONTROLLER, "/cell_hardware"), (goal, "/move_group", "/move_group"))]
        records = guard.wait_for(lambda r: all(e in [(x.level, x.text) for x in r] for e in ends),
                                 what="the ends of both goals, as their servers report them")
    finally:
        supervisor.proc.send_signal(signal.SIGCONT)
    errors = [r for r in records if r.level == "ERROR"]
    assert len(errors) == 1, errors
    assert re.fullmatch(r"Supervisor /Pose_Mover lost: no answer for \d+\.\d\d s \(grace 1\.5 s\); cancelling its "
                        r"motion: /move_group %s, %s %s" % (re.escape(goal), CONTROLLER, re.escape(controller_goal)),
                        errors[0].text), errors[0].text
    # Each once, after the Error line.
    after = [(x.level, x.text) for x in records[records.index(errors[0]) + 1:]]
    assert [after.count(e) for e in ends] == [1, 1], after
    assert guard.interrupt() == 0


@pytest.mark.parametrize("name", ["Pose_Mover", "WM_TEST_NODE"])
def test_a_supervisor_that_answers_keeps_its_motion(cell, name):
    master, guard, controller, server = cell
    supervisor, goal, controller_goal = start_motion(master, guard, server, name)
    guard.wait_count("Watching goal %s on %s, supervised by /%s" % (controller_goal, CONTROLLER, name), 1)
    # Several graces long: each would have ended in a cancel had a probe's answers stopped.
    deadline = time.monotonic() + 4 * GRACE
    while time.monotonic() < deadline:
        assert not any(l.startswith("cancel") for l in controller.lines), controller.output()
        assert supervisor.proc.poll() is None
        time.sleep(0.05)
    assert [r for r in guard.records() if r.level in ("WARN", "ERROR")] == []
    assert guard.interrupt() == 0


def test_a_motion_no_guarded_program_supervises_is_left_alone(cell):
    master, guard, controller, server = cell
    supervisor, goal, controller_goal = start_motion(master, guard, server, "rviz_motion_client")
    supervisor.proc.send_signal(signal.SIGSTOP)
    try:
        # Past the bound within which a guarded supervisor's motion is cancelled.
        deadline = time.monotonic() + BOUND + BUSY
        while time.monotonic() < deadline:
            assert not any(l.startswith("cancel") for l in controller.lines), controller.output()
            time.sleep(0.05)
    finally:
        supervisor.proc.send_signal(signal.SIGCONT)
    assert not any("Watching" in r.text or r.level == "ERROR" for r in guard.records()), guard.output()
    assert guard.interrupt() == 0
