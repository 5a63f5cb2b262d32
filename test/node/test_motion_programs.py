# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""pose_mover and cell_audit end to end, on the platform under test (platforms.py):
the simulated cell, or real MoveIt (the package's configuration or the Panda demo).

What must agree on every platform is asserted here: the programs' own lines
on "ros.cellwork", their order and exit status, how fast Ctrl-C ends
cell_audit's verification, and the stop of pose_mover's motion interrupted as
it starts under a simulated clock (the other interrupts are in
test_motion_faults.py).
What differs (the clients' connection lines, MoveIt's own lines, timing and
the motion's duration) comes from the platform or stays unasserted.
The cases share the module's cells, one of each kind, restored to their start
between cases (conftest.py: shared_cell); those that time the cell's own start
or clock start cells of their own.
"""
import os
import signal
import socket
import threading
import time

import pytest

import harness
from harness import FULL_PAUSE, ROS_PYTHON, ROS_TIME_FORMAT, TEST_PAUSE_RECORD, index_of
from platforms import BOTH, SIM, set_param
from simcell import FIXED_GOAL, distance

HERE = os.path.dirname(os.path.abspath(__file__))

# Where each case runs. doc/platforms.md's table shows the same.
RUNS_ON = {
    "test_pose_mover_moves_the_arm_to_the_goal": BOTH,
    "test_cell_audit_checks_moves_and_verifies": BOTH,
    "test_unreachable_goal_pose_mover_reports_it_and_exits_zero": BOTH,
    # On MoveIt the negative verdicts are covered by the interrupt while verifying.
    "test_unreachable_goal_cell_audit_keeps_reporting_errors": (SIM,),
    # MoveIt's own wait for move_group; the interrupt during it runs on both (test_motion_faults.py).
    "test_cell_audit_waits_for_a_cell_started_after_it": (SIM,),
    "test_interrupt_while_verifying": BOTH,
    "test_planning_interface_error_ends_with_status_one": BOTH,
    "test_pause_lasts_three_seconds_of_a_clock_that_starts_late": BOTH,
    "test_a_master_slow_to_name_the_owners_as_the_motion_starts": BOTH,
}

PLAN_OK = "Visualizing plan "
PLAN_FAILED = "Visualizing plan FAILED"
MOVED = " THE ROBOT HAS MOVED TO POSITION AS INTENDED "
NOT_MOVED = "THE ROBOT HAS NOT MOVED TO THE POSITION AS INTENDED"
PASS_JOINTS = " TEST CASE SUCCESSFUL. ROBOT FPE HAS 7 JOINTS "
PASS_OBJECTS = " TEST CASE SUCCESSFUL. WORLD CONTAINS TWO OBJECTS "
POSITIVE = " ROBOT MOVED TO INTENDED POSITION. x/y deviations are "
NEGATIVE = "ROBOT DID NOT MOVE TO INTENDED POSITION. x/y deviations are "
FAILED = "Motion command failed: "


def deviations(text, head):
    dev_x, dev_y = text[len(head):].split("/")
    return float(dev_x), float(dev_y)


def planned(node):
    """Whether the program has logged its plan line."""
    return any(r.text.startswith("Visualizing plan") for r in node.records())


def start(master, name, env=None):
    """One of the package's programs beside `master` (ended with the case)."""
    return harness.Node(master, [harness.binary(name)], env)


def flange(master):
    lookup = harness.Node(master, [ROS_PYTHON, os.path.join(HERE, "tf_lookup.py"), "world", "panda_link8"])
    assert lookup.wait_exit(60) == 0, lookup.output()
    return [float(v) for v in lookup.lines[-1].split()]


def ends_promptly(node):
    started = time.monotonic()
    status = node.interrupt(timeout=10)
    return status, time.monotonic() - started


def test_pose_mover_moves_the_arm_to_the_goal(shared_cell):
    master = shared_cell()
    node = start(master, "pose_mover")
    assert node.wait_exit(120) == 0
    # The node tests' shortened pause (where they shorten it) shows in its Warn line, before everything else.
    assert node.records(raw=True) == [TEST_PAUSE_RECORD] * bool(harness.TEST_PAUSE) + [
        ("INFO", "ros.cellwork", PLAN_OK), ("INFO", "ros.cellwork", MOVED)]
    assert distance(flange(master)[:3], FIXED_GOAL[:3]) < 1e-4


def test_cell_audit_checks_moves_and_verifies(shared_cell):
    node = start(shared_cell(), "cell_audit")
    assert node.wait_exit(120) == 0
    records = node.records()
    assert [r.text for r in records[:4]] == ["WELCOME TO TEST NODE ", PASS_JOINTS, PASS_OBJECTS, PLAN_OK]
    assert all(r.level == "INFO" for r in records[:4])
    verdicts = [r for r in records if r.text.startswith((POSITIVE, NEGATIVE))]
    assert len(verdicts) == 1 and verdicts[0].level == "INFO" and verdicts[0] == records[-1]
    dev_x, dev_y = deviations(verdicts[0].text, POSITIVE)
    assert dev_x <= 0.001 and dev_y <= 0.001
    # The only other lines are lookups that failed before the listener filled its buffer.
    assert all(r.level == "WARN" for r in records[4:-1])


def unreachable(platform):
    """A program's environment on the unreachable cell: on MoveIt, whose planner
    searches for the goal its whole planning time, the harness's short one."""
    return harness.SHORT_PLANNING if platform.name != SIM else None


def test_unreachable_goal_pose_mover_reports_it_and_exits_zero(platform, shared_cell):
    node = start(shared_cell("unreachable"), "pose_mover", unreachable(platform))
    assert node.wait_exit(120) == 0
    assert node.records() == [("INFO", "ros.cellwork", PLAN_FAILED), ("INFO", "ros.cellwork", NOT_MOVED)]


def test_unreachable_goal_cell_audit_keeps_reporting_errors(shared_cell):
    node = start(shared_cell("unreachable"), "cell_audit")
    records = node.wait_for(
        lambda rs: sum(1 for r in rs if r.text.startswith(NEGATIVE)) >= 10, timeout=120,
        what="ten negative verdicts")
    index_of(records, PLAN_FAILED)
    negative = [r for r in records if r.text.startswith(NEGATIVE)]
    assert all(r.level == "ERROR" for r in negative)
    assert not any(r.text.startswith(POSITIVE) for r in records)
    # The arm stays at the start pose, far from the goal's x and y.
    dev_x, dev_y = deviations(negative[-1].text, NEGATIVE)
    assert dev_x > 0.05 or dev_y > 0.05
    assert node.interrupt() == 0
    assert not any(r.text.startswith(POSITIVE) for r in node.records())


def test_cell_audit_waits_for_a_cell_started_after_it(master, platform, motion_cell, program):
    node = program("cell_audit")
    node.wait_for(lambda rs: platform.waiting(master, node, "cell_audit"), what="the client waiting for the server")
    motion_cell()
    assert node.wait_exit(120) == 0
    assert node.records()[-1].text.startswith(POSITIVE)


def test_interrupt_while_verifying(platform, shared_cell):
    node = start(shared_cell("unreachable"), "cell_audit", unreachable(platform))
    node.wait_for(lambda rs: any(r.text.startswith(NEGATIVE) for r in rs), timeout=120, what="a negative verdict")
    status, took = ends_promptly(node)
    assert status == 0
    assert took < platform.end_within, "took %.2f s" % took


@pytest.mark.parametrize("name", ["pose_mover", "cell_audit"])
def test_planning_interface_error_ends_with_status_one(shared_cell, name):
    # A cell without the programs' group "panda_arm": the interface throws.
    node = start(shared_cell("other_group"), name)
    assert node.wait_exit(120) == 1
    last = node.records()[-1]
    assert last.level == "ERROR" and last.text.startswith(FAILED) and "'panda_arm'" in last.text
    assert sum(1 for r in node.records() if r.text.startswith(FAILED)) == 1
    assert not any(r.text.startswith(("Visualizing plan", MOVED, NOT_MOVED)) for r in node.records())


CLOCK_START = 1000.0  # far from zero: a pause that counted from zero would be over at once
SCENE_SERVICE = "/cellwork_test/get_planning_scene"
STOPPING = ("WARN", "ros.cellwork", "Interrupted during the motion: stopping the arm")
CONFIRMED = ("The arm has stopped: the server ended the motion",)


class MasterRelay:
    """The master's port as one program sees it: a TCP relay that, while held,
    passes on none of the program's calls of one method (the rest go on), so
    that such a call waits as on a master slow to answer it; hold(when=...)
    holds each such call DECIDE_WITHIN s, then passes it on unless when() says
    to hold it on."""

    # Less than the programs wait for the master's answer (2 s).
    DECIDE_WITHIN = 1.0

    def __init__(self, master, method):
        self._upstream = ("127.0.0.1", master.port)
        self._method = b"<methodName>%s</methodName>" % method.encode()
        self._open = threading.Event()
        self._open.set()
        self._when = lambda: True
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.uri = "http://127.0.0.1:%d" % self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                program, _ = self._listener.accept()
                upstream = socket.create_connection(self._upstream)
            except OSError:
                return
            threading.Thread(target=self._pump, args=(program, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, program, False), daemon=True).start()

    def _pump(self, source, sink, from_program):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                # A request goes out in one write: its method is in its first part.
                if from_program and self._method in data and not self._open.is_set():
                    if not self._open.wait(self.DECIDE_WITHIN) and self._when():
                        self._open.wait()
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def hold(self, when=lambda: True):
        self._when = when
        self._open.clear()

    def release(self):
        self._open.set()

    def close(self):
        self.release()
        self._listener.close()


@pytest.fixture
def master_relay(master):
    # The programs ask the master who owns what (getSystemState) before they
    # plan, and again as the motion starts.
    relay = MasterRelay(master, "getSystemState")
    yield relay
    relay.close()


@pytest.mark.parametrize("ending", ["runs_to_its_end", "interrupted_as_it_starts"])
def test_pause_lasts_three_seconds_of_a_clock_that_starts_late(master, platform, motion_cell, peer, program,
                                                               master_relay, ending):
    # Creating an action client waits for a valid ROS time, so a program meets a
    # clock that reads zero at its pause only when the clock went back to zero
    # after it connected (a simulation reset). The planning-scene service, moved
    # to a name served later, holds the program between connecting and pausing
    # while the clock is reset; the clock runs again a second after the service
    # appears, when the program is in its pause.
    motion_cell()
    peer.clock(1.0, factor=0.0)
    set_param(master, "/use_sim_time", True)
    # The pause as the programs run it, not the node tests' shortened one.
    node = program("pose_mover", "get_planning_scene:=" + SCENE_SERVICE,
                   env=dict(FULL_PAUSE, ROSCONSOLE_FORMAT=ROS_TIME_FORMAT, ROS_MASTER_URI=master_relay.uri))
    node.wait_for(lambda rs: platform.connected(master, node, "pose_mover"), timeout=60, what="the connection")
    peer.clock(0.0, factor=0.0)
    peer.advertise(SCENE_SERVICE)
    interrupted = ending == "interrupted_as_it_starts"
    if interrupted:
        # The interrupt comes as the motion starts, while the program asks the
        # master who owns the arm's truth: that call (the one after the plan
        # line; the ask before the plan goes on) is held until after the
        # signal, so that the signal finds it.
        master_relay.hold(when=lambda: planned(node))
    try:
        peer.clock(CLOCK_START, delay=1.0)
        node.wait_for(lambda rs: any(r.text == PLAN_OK for r in rs), timeout=60, what="the plan line")
        if interrupted:
            node.proc.send_signal(signal.SIGINT)
    finally:
        master_relay.release()
    assert not any(r.text.startswith("CELLWORK_TEST_PAUSE") for r in node.records(raw=True)), node.output()
    stamp = [t for t, r in node.stamped() if r.text == PLAN_OK][0]
    assert CLOCK_START + 3.0 <= stamp < CLOCK_START + 10.0, "plan line at %.3f s of the clock" % stamp
    if not interrupted:
        # The motion runs to its end on the simulated clock as on the wall clock.
        assert node.wait_exit(120) == 0, node.output()
        assert [r.text for r in node.records()][-1] == MOVED, node.output()
        return
    # The stop is confirmed from the arm's owners, which the master names once it answers.
    status = node.wait_exit(60)
    records = node.records()
    assert records[:2] == [("INFO", "ros.cellwork", PLAN_OK), STOPPING], node.output()
    assert len(records) == 3 and records[2].level == "INFO" and records[2].text in CONFIRMED, node.output()
    assert status == 0, node.output()


def test_a_master_slow_to_name_the_owners_as_the_motion_starts(shared_cell):
    # As across a lossy link to the master: its answer at the motion's start
    # comes later than the program waits (2 s), so the owners it named before
    # the plan are those the motion is supervised by, and it ends healthy.
    master = shared_cell()
    relay = MasterRelay(master, "getSystemState")
    started = []
    try:
        # Only the calls after the plan line: those of the motion's start.
        relay.hold(when=lambda: bool(started) and planned(started[0]))
        node = start(master, "pose_mover", env=dict(ROS_MASTER_URI=relay.uri))
        started.append(node)
        assert node.wait_exit(120) == 0, node.output()
    finally:
        relay.close()
    assert node.records() == [("INFO", "ros.cellwork", PLAN_OK), ("INFO", "ros.cellwork", MOVED)], node.output()
