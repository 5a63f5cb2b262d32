# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""An interrupted motion program stops the arm: SIGINT, SIGTERM or a node-name
clash while pose_mover or cell_audit waits before its motion or moves the arm.

One table of (program, interrupt, phase) cases, on the platform under test
(platforms.py): the simulated cell, or real MoveIt's Panda demo (fake
controllers). What differs by platform (how the cell runs slow with joint
states at 100 Hz, their topic, how the client says it is connected) comes from
the platform. One "slow" cell serves the module: every case starts from
wherever the previous one stopped the arm, on a motion slow enough for all of
them.
"""
import os
import signal
import time

import pytest

from harness import ROS_PYTHON, Node, binary, wait_until
from platforms import BOTH, NODE_NAMES, SIM, master_api, registered
from simcell import CLIENT_LOGGER

# Where each case runs. doc/platforms.md's table shows the same.
RUNS_ON = {
    "test_interrupt_stops_the_arm_and_ends_the_program": BOTH,
    # The message is the stand-in client's; MoveIt's client has its own.
    "test_client_address_the_server_cannot_reach_is_named": (SIM,),
}

PLAN_OK = "Visualizing plan "
STOPPING = ("WARN", "ros.cellwork", "Interrupted during the motion: stopping the arm")
WATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "joint_watch.py")

# The arm counts as stopped when its joint states no longer change this long after the interrupt.
STOP_WITHIN = 0.2
# How long after the interrupt the joint states are watched.
SETTLE = 1.5
# The programs end this long after the interrupt at the latest; well within
# that after stopping a motion (stop, teardown, no transform listener).
END_WITHIN = 1.0
END_AFTER_STOP = 0.7

# A node-name clash: another node registers the program's name at the master,
# which then asks the program to shut down. The other node is only an address.
CLASH_TOPIC = "/cellwork_test_clash"
CLASH_API = "http://127.0.0.1:9/"


class Joints:
    """The arm's joint states as the test process sees them."""

    def __init__(self, master, topic):
        self.node = Node(master, [ROS_PYTHON, WATCH, topic])
        try:
            wait_until(lambda: "ready" in self.node.lines, 60, "the joint state watcher")
        except AssertionError:
            self.node.kill()
            raise
        self._parsed = 0
        self._last = None
        self._changes = []

    def changes(self):
        """Receipt times (monotonic) of the samples that differ from the one before."""
        lines = self.node.lines
        for line in lines[self._parsed:]:
            fields = line.split()
            if len(fields) > 1:
                q = tuple(float(v) for v in fields[1:])
                if self._last is not None and q != self._last:
                    self._changes.append(float(fields[0]))
                self._last = q
        self._parsed = len(lines)
        return self._changes

    def latest(self):
        """Receipt time of the last sample."""
        for line in reversed(self.node.lines):
            fields = line.split()
            if len(fields) > 1:
                return float(fields[0])
        return None

    def last_change(self, since):
        later = [t for t in self.changes() if t > since]
        return later[-1] if later else None

    def wait_for_motion(self, since, moving_for):
        def moved():
            later = [t for t in self.changes() if t > since]
            return bool(later) and later[-1] - later[0] >= moving_for
        wait_until(moved, 60, "the arm moving for %.1f s" % moving_for)


@pytest.fixture(scope="module")
def slow_cell(shared_cell):
    """The master of the module's slow cell."""
    return shared_cell("slow")


@pytest.fixture(scope="module")
def joints(platform, slow_cell):
    watch = Joints(slow_cell, platform.joint_states)
    yield watch
    watch.node.kill()


def send(sig):
    def interrupt(master, node, name):
        node.proc.send_signal(sig)
    return interrupt


def clash(master, node, name):
    master_api(master).registerSubscriber(name, CLASH_TOPIC, "std_msgs/String", CLASH_API)


def end_clash(master, name):
    master_api(master).unregisterSubscriber(name, CLASH_TOPIC, CLASH_API)


INTERRUPTS = {"SIGINT": send(signal.SIGINT), "SIGTERM": send(signal.SIGTERM), "clash": clash}

# (program, interrupt, phase)
CASES = [(program, interrupt, phase)
         for phase in ("pause", "motion")
         for program in ("pose_mover", "cell_audit")
         for interrupt in INTERRUPTS]


@pytest.mark.parametrize("program,interrupt,phase", CASES, ids=["-".join(c) for c in CASES])
def test_interrupt_stops_the_arm_and_ends_the_program(platform, slow_cell, joints, program, interrupt, phase):
    master = slow_cell
    name = NODE_NAMES[program]
    node = Node(master, [binary(program)])
    try:
        if phase == "pause":
            node.wait_for(lambda rs: platform.connected(master, node, program), timeout=60,
                          what="the client connected")
        else:
            node.wait_for(lambda rs: any(r.text == PLAN_OK for r in rs), timeout=60, what="the plan line")
            joints.wait_for_motion(time.monotonic() - 0.05, moving_for=0.3)

        interrupted = time.monotonic()
        INTERRUPTS[interrupt](master, node, name)
        status = node.wait_exit(10)
        took = time.monotonic() - interrupted
        # The arm's state goes on arriving: it stands still, it is not merely unheard of.
        wait_until(lambda: (joints.latest() or 0.0) > interrupted + SETTLE, SETTLE + 10,
                   "joint states %.1f s after the interrupt" % SETTLE)
    finally:
        node.kill()
        if interrupt == "clash":
            end_clash(master, name)

    assert status == 0, node.output()
    last_change = joints.last_change(interrupted - 0.5)
    if phase == "pause":
        # No motion starts after the interrupt.
        assert last_change is None or last_change <= interrupted, node.output()
        assert took < END_WITHIN, "took %.2f s" % took
    else:
        assert last_change is not None and last_change >= interrupted - 0.25, "the arm was not moving"
        assert last_change <= interrupted + STOP_WITHIN, \
            "the arm moved until %.3f s after the interrupt" % (last_change - interrupted)
        assert STOPPING in node.records(), node.output()
        assert took < END_AFTER_STOP, "took %.2f s" % took
    assert not registered(master, name)


def test_client_address_the_server_cannot_reach_is_named(slow_cell):
    """The client's own address is wrong: the services it calls answer, but the
    server cannot connect back for the action. The message says so."""
    # TEST-NET-1: no host answers there, while this node still reaches the master and the server.
    node = Node(slow_cell, [binary("cell_audit")], {"ROS_IP": "192.0.2.1"})
    try:
        node.wait_for(lambda rs: any(r.level == "ERROR" for r in node.records(CLIENT_LOGGER)),
                      timeout=60, what="the client giving up on the action")
        failure = [r for r in node.records(CLIENT_LOGGER) if r.level == "ERROR"][0]
        assert failure.text.startswith("Unable to connect to move_group action server '/move_group' within the allotted "
                                       "time (its services answer, so the server may not be able to reach this node "
                                       "at http://192.0.2.1:")
        assert failure.text.endswith(": check ROS_IP / ROS_HOSTNAME)")
        waiting = [r for r in node.records(CLIENT_LOGGER) if r.text.startswith("Waiting for move_group action server")]
        assert waiting and all("may not be able to reach this node" in r.text for r in waiting)
        # As after any failed motion, the verification goes on with negative verdicts.
        records = node.wait_for(lambda rs: any(r.text.startswith("ROBOT DID NOT MOVE") for r in rs), timeout=30,
                                what="a negative verdict")
        assert records[3].text == PLAN_OK
        assert node.interrupt() == 0
    finally:
        node.kill()
