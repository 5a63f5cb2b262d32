# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The motion programs under faults, on the platform under test (platforms.py):
the simulated cell, or real MoveIt (the chain or fake controllers).

Every interrupt of a motion program lives here: SIGINT, SIGTERM or a
node-name clash while pose_mover or cell_audit waits for move_group, pauses
before its motion or moves the arm (the interrupt while cell_audit verifies
is in test_motion_programs.py). Then the faults of the motion's server: one
stopped (SIGSTOP) before it answers the plan, one stopped or killed
mid-motion, a motion past its deadline, and another client preempting or
cancelling the goal.

What differs by platform (how the cell runs slow with joint states at 100 Hz,
their topic, how the client says it is connected or waits, whether the arm's
joint states outlive move_group and the arm stops with it, how long a stop
takes) comes from the platform. One "slow" cell
serves the interrupt cases: every case starts from wherever the previous one
stopped the arm, on a motion slow enough for all of them.
"""
import os
import signal
import threading
import time
import xmlrpc.client
import xmlrpc.server

import pytest
import yaml

from arm import Joints
from harness import (FULL_PAUSE, REPO, ROS_PYTHON, SHORT_PLANNING, TEST_PLANNING_TIME, WALL_TIME_FORMAT, Node,
                     XmlRpcServer, binary, wait_until)
from platforms import BOTH, CHAIN, NODE_NAMES, SIM, MoveItPlatform, SimPlatform, master_api, registered, set_param
from simcell import CLIENT_LOGGER, SERVER_LOGGER, launch_cell, stop_cell

# Where each case runs. doc/platforms.md's table shows the same.
RUNS_ON = {
    "test_interrupt_stops_the_arm_and_ends_the_program": BOTH,
    "test_server_stopped_or_killed_mid_motion_is_reported": BOTH,
    # Two planning servers, one planning fast for the other's slow motion: a stand-in setup.
    "test_motion_past_its_deadline_is_stopped": (SIM,),
    "test_another_client_ending_the_motion_is_named": BOTH,
    # The message is the stand-in client's; MoveIt's client has its own.
    "test_client_address_the_server_cannot_reach_is_named": (SIM,),
    "test_interrupt_while_the_watch_registers_leaves_nothing_registered": BOTH,
    # Before any motion: the controllers play no part, so the chain's row stands for MoveIt.
    "test_a_plan_the_server_never_answers_ends_the_program": (SIM, CHAIN),
}

PLAN_OK = "Visualizing plan "
NOT_MOVED = "THE ROBOT HAS NOT MOVED TO THE POSITION AS INTENDED"
NEGATIVE = "ROBOT DID NOT MOVE TO INTENDED POSITION. x/y deviations are "
STOPPING = ("WARN", "ros.cellwork", "Interrupted during the motion: stopping the arm")
SERVER = "move_group action server '/move_group'"
STOPPED = ("INFO", "ros.cellwork", "The arm has stopped: the server ended the motion")
UNCONFIRMED_PREFIX = "The arm's stop is not confirmed "
# The longest a program waits for its stop to be confirmed (doc/motion_supervision.md).
STOP_BOUND = 10.0
PREEMPTED = "The motion was preempted by another client or cancelled: error code "

HERE = os.path.dirname(os.path.abspath(__file__))
# How long after the interrupt the joint states are watched.
SETTLE = 1.5
# The programs end within platform.end_within of an interrupt outside the
# motion. After an interrupt in the motion they first confirm the stop, for at
# most 1.0 s (doc/motion_supervision.md), then end as after any interrupt.
STOP_CONFIRMED_WITHIN = 1.0
END_AFTER_STOP = STOP_CONFIRMED_WITHIN + max(SimPlatform.end_within, MoveItPlatform.end_within)

# A node-name clash: another node registers the program's name at the master,
# which then asks the program to shut down. The other node is only an address.
CLASH_TOPIC = "/cellwork_test_clash"
CLASH_API = "http://127.0.0.1:9/"


def send(sig):
    def interrupt(master, node, name):
        node.proc.send_signal(sig)
    return interrupt


def clash(master, node, name):
    master_api(master).registerSubscriber(name, CLASH_TOPIC, "std_msgs/String", CLASH_API)


def end_clash(master, name):
    master_api(master).unregisterSubscriber(name, CLASH_TOPIC, CLASH_API)


def told_of_clash(node):
    """When the program heard of the clash, on the monotonic clock: the wall-time
    stamp of roscpp's line (its node started with WALL_TIME_FORMAT), or None."""
    for stamp, record in node.stamped(logger="ros.roscpp"):
        if record.level == "WARN" and record.text == "Shutdown request received.":
            return stamp - (time.time() - time.monotonic())
    return None


INTERRUPTS = {"SIGINT": send(signal.SIGINT), "SIGTERM": send(signal.SIGTERM), "clash": clash}

# Once the master no longer lists an interrupted program, it waits on nothing:
# its end follows within this (MoveIt's wait for the arm's state, a second,
# held the end of an interrupt as the pause began).
GONE_TO_EXIT = 0.5


def exit_watching_the_master(master, node, name, timeout):
    """The program's exit status, and how long it ran on after the master last listed it."""
    deadline = time.monotonic() + timeout
    listed_at = time.monotonic()
    while node.proc.poll() is None and time.monotonic() < deadline:
        if registered(master, name):
            listed_at = time.monotonic()
        time.sleep(0.02)
    status = node.wait_exit(max(0.0, deadline - time.monotonic()))
    return status, time.monotonic() - listed_at

# (program, interrupt, phase)
CASES = [(program, interrupt, phase)
         for phase in ("server", "pause", "motion")
         for program in ("pose_mover", "cell_audit")
         for interrupt in INTERRUPTS]


@pytest.mark.parametrize("program,interrupt,phase", CASES, ids=["-".join(c) for c in CASES])
def test_interrupt_stops_the_arm_and_ends_the_program(request, platform, shared_cell, program, interrupt, phase):
    # While waiting for the server the programs share a cell without move_group, which each leaves as it found it.
    master = shared_cell("no_server" if phase == "server" else "slow")
    joints = None if phase == "server" else request.getfixturevalue("joints")
    name = NODE_NAMES[program]
    # The pause in full: the interrupt must find the program in it.
    env = dict(FULL_PAUSE) if phase == "pause" else {}
    env["ROSCONSOLE_FORMAT"] = WALL_TIME_FORMAT
    node = Node(master, [binary(program)], env)
    try:
        if phase == "server":
            node.wait_for(lambda rs: platform.waiting(master, node, program), timeout=60,
                          what="the client waiting for the server")
        elif phase == "pause":
            node.wait_for(lambda rs: platform.connected(master, node, program), timeout=60,
                          what="the client connected")
        else:
            joints.wait_for_planned_motion(node, PLAN_OK)
        assert registered(master, name)

        interrupted = time.monotonic()
        INTERRUPTS[interrupt](master, node, name)
        # A clash leaves the name at the master (the other node's) until the case ends it.
        lingered = None
        if phase == "pause" and interrupt != "clash":
            status, lingered = exit_watching_the_master(master, node, name, 10)
        else:
            status = node.wait_exit(10)
        exited = time.monotonic()
        if interrupt == "clash":
            # The master tells the program of the clash from a thread of its own,
            # after the registration: the program's bounds begin when it hears.
            told = told_of_clash(node)
            assert told is not None, node.output()
            interrupted = max(interrupted, told)
        took = exited - interrupted
        if joints is not None:
            # The arm's state goes on arriving: it stands still, it is not merely unheard of.
            wait_until(lambda: (joints.latest() or 0.0) > interrupted + SETTLE, SETTLE + 10,
                       "joint states %.1f s after the interrupt" % SETTLE)
    finally:
        node.kill()
        if interrupt == "clash":
            end_clash(master, name)

    assert status == 0, node.output()
    if phase == "server":
        assert took < platform.end_within, "took %.2f s" % took
        assert not any(r.level == "ERROR" for r in node.records()), node.output()
    elif phase == "pause":
        # No motion starts after the interrupt.
        last_change = joints.last_change(interrupted - 0.5)
        assert last_change is None or last_change <= interrupted, node.output()
        if lingered is not None:
            assert lingered < GONE_TO_EXIT, "ran on %.2f s after the master last listed it" % lingered
        # Beyond that, its teardown's calls to the master, one after the other.
        assert took < platform.end_within, "took %.2f s%s" % (
            took, "" if lingered is None else " (%.2f s of it after the master last listed it)" % lingered)
    else:
        last_change = joints.last_change(interrupted - 0.5)
        assert last_change is not None and last_change >= interrupted - 0.25, "the arm was not moving"
        # The arm counts as stopped when its joint states no longer change this long after the interrupt.
        assert last_change <= interrupted + platform.stop_within, \
            "the arm moved until %.3f s after the interrupt" % (last_change - interrupted)
        # "Stopped" only once the server has ended the goal.
        records = node.records()
        assert STOPPING in records and STOPPED in records[records.index(STOPPING):], node.output()
        # On the chain the trajectory controller decelerates for its stop duration first.
        decelerating = platform.STOP_TRAJECTORY_DURATION if platform.controllers == "ros_control" else 0.0
        assert took < END_AFTER_STOP + decelerating, "took %.2f s" % took
    assert not registered(master, name)


class HeldRegistration:
    """The test's master as one program sees it: an XML-RPC server that passes
    every call on to the master, but holds the program's registration of its
    subscription to TOPIC until release()."""

    TOPIC = "/joint_states"

    def __init__(self, master, caller):
        self.held = threading.Event()
        self.released = threading.Event()
        held = self

        class Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
            def _dispatch(self, method, params):
                if method == "registerSubscriber" and list(params[:2]) == [caller, held.TOPIC]:
                    held.held.set()
                    held.released.wait(60)
                return getattr(xmlrpc.client.ServerProxy(master.uri), method)(*params)

        self.server = XmlRpcServer(Handler)
        self.uri = self.server.uri

    def close(self):
        self.released.set()
        self.server.close()


# How long roscpp may take to begin a shutdown that was asked for: it checks every 0.1 s.
SHUTDOWN_CHECK_WITHIN = 2.0


def stops_answering_within(uri, seconds):
    """Whether the node at `uri` stopped answering getPid within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            xmlrpc.client.ServerProxy(uri).getPid("/cellwork_test")
        except (OSError, xmlrpc.client.Error):
            return True
        time.sleep(0.02)
    return False


def test_interrupt_while_the_watch_registers_leaves_nothing_registered(shared_cell):
    """A Ctrl-C in the pause while the program registers the watch's subscription
    of the arm's joints: the program ends once the registration is done, and
    unregisters it, so that the master knows nothing of it after its end."""
    master = shared_cell("slow")
    name = NODE_NAMES["pose_mover"]
    proxy = HeldRegistration(master, name)
    node = Node(master, [binary("pose_mover")], dict(FULL_PAUSE, ROS_MASTER_URI=proxy.uri))
    try:
        wait_until(lambda: proxy.held.is_set() or node.proc.poll() is not None, 60,
                   "the program registering its subscription of %s" % HeldRegistration.TOPIC)
        code, message, uri = master_api(master).lookupNode("/cellwork_test", name)
        assert code == 1, message
        node.proc.send_signal(signal.SIGINT)
        # Held, the interrupt leaves the node answering until the registration is done;
        # passed on, roscpp ends the node's XML-RPC server within its 0.1 s shutdown check.
        shut_down_while_held = stops_answering_within(uri, SHUTDOWN_CHECK_WITHIN)
        proxy.released.set()
        status = node.wait_exit(10)
    finally:
        node.kill()
        proxy.close()
    assert not shut_down_while_held, "the program shut down while its registration was under way"
    assert status == 0, node.output()
    assert not registered(master, name), node.output()


def server_pid(master):
    """The process id of move_group, asked of the node itself."""
    code, message, uri = master_api(master).lookupNode("/cellwork_test", "/move_group")
    assert code == 1, message
    code, message, pid = xmlrpc.client.ServerProxy(uri).getPid("/cellwork_test")
    assert code == 1, message
    return pid


def wait_for_record(node, record, timeout):
    return node.wait_for(lambda rs: record in rs, timeout=timeout, what=repr(record))


# The server's fault, sent once the arm moves: (name, signal).
SERVER_FAULTS = [("stopped", signal.SIGSTOP), ("killed", signal.SIGKILL)]


@pytest.mark.parametrize("program", ["pose_mover", "cell_audit"])
@pytest.mark.parametrize("fault,sig", SERVER_FAULTS, ids=[f[0] for f in SERVER_FAULTS])
def test_server_stopped_or_killed_mid_motion_is_reported(platform, motion_cell, program, fault, sig):
    master = motion_cell("slow")
    joints = Joints(master, platform.joint_states)
    node = Node(master, [binary(program)])
    pid = None
    try:
        joints.wait_for_planned_motion(node, PLAN_OK)
        pid = server_pid(master)
        os.kill(pid, sig)
        records = node.wait_for(lambda rs: any(r.level == "ERROR" for r in rs), timeout=20, what="an Error line")
        lost = [r for r in records if r.level == "ERROR"][0]
        assert lost.text.startswith("No word from the %s for 0.8 s, after waiting " % SERVER), node.output()
        assert lost.text.endswith(" s for the motion: stopping the arm"), node.output()
        # A server that cannot report its goal ended never confirms the stop,
        # whatever the joints show: the program says so within its stop bound.
        records = node.wait_for(lambda rs: len([r for r in rs if r.level == "ERROR"]) >= 2,
                                timeout=STOP_BOUND + 5, what="the unconfirmed stop's Error line")
        unconfirmed = [r for r in records if r.level == "ERROR"][1]
        assert (unconfirmed.logger, unconfirmed.text.startswith(UNCONFIRMED_PREFIX)) == ("ros.cellwork", True), \
            node.output()
        assert "the %s does not answer" % SERVER in unconfirmed.text, node.output()
        if program == "pose_mover":
            assert node.wait_exit(10) == 1, node.output()
            records = node.records()
            assert [r.text for r in records] == [PLAN_OK, lost.text, unconfirmed.text, NOT_MOVED], node.output()
        else:
            # The motion's failure path: negative verdicts until Ctrl-C.
            node.wait_for(lambda rs: any(r.text.startswith(NEGATIVE) for r in rs), timeout=30,
                          what="a negative verdict")
            assert node.interrupt() == 1, node.output()
    finally:
        node.kill()
        joints.node.kill()
        if pid is not None and sig == signal.SIGSTOP:
            os.kill(pid, signal.SIGCONT)


# The longest the programs wait for the plan's answer beyond the planning time
# (doc/motion_supervision.md); the planning time is MoveIt's (shortened here)
# or the stand-in's 5 s.
PLAN_MARGIN = 10.0


def test_a_plan_the_server_never_answers_ends_the_program(platform, motion_cell):
    """move_group stopped in the pause: the plan's answer never comes. The
    program gives up once the planning time and its margin have passed, with
    an Error line and status 1, and the arm has not moved."""
    master = motion_cell("default")
    joints = Joints(master, platform.joint_states)
    moveit = platform.name != SIM
    node = Node(master, [binary("pose_mover")], dict(FULL_PAUSE, **(SHORT_PLANNING if moveit else {})))
    planning_time = float(TEST_PLANNING_TIME) if moveit else 5.0
    pid = None
    try:
        node.wait_for(lambda rs: platform.connected(master, node, "pose_mover"), timeout=60,
                      what="the client connected")
        pid = server_pid(master)
        os.kill(pid, signal.SIGSTOP)
        stopped = time.monotonic()
        status = node.wait_exit(3.0 + planning_time + PLAN_MARGIN + END_AFTER_STOP + 10)
    finally:
        node.kill()
        if pid is not None:
            os.kill(pid, signal.SIGCONT)
        joints.node.kill()
    assert status == 1, node.output()
    errors = [r for r in node.records() if r.level == "ERROR"]
    assert errors == [("ERROR", "ros.cellwork", "The %s has not answered the plan after %.1f s (planning time %.1f s): "
                       "giving up; the arm has not moved" % (SERVER, planning_time + PLAN_MARGIN, planning_time))], \
        node.output()
    assert PLAN_OK not in [r.text for r in node.records()], node.output()
    assert joints.last_change(stopped - 0.5) is None, "the arm moved"


def start_fast_planner(master, tmp_path):
    """A second stand-in server in /fast, at the joints' full speed, whose short plans the program takes."""
    with open(os.path.join(REPO, "urdf", "panda.urdf")) as f:
        set_param(master, "/fast/robot_description", f.read())
    with open(SimPlatform._config(tmp_path, "velocity_scaling: 0.5", "velocity_scaling: 1.0")) as f:
        set_param(master, "/fast/move_group", yaml.safe_load(f))
    node = Node(master, [binary("sim_move_group"), "__name:=move_group", "__ns:=/fast"])
    try:
        wait_until(lambda: any(r.text == "Ready to plan and execute" for r in node.records(SERVER_LOGGER)), 60,
                   "the fast planning server")
    except AssertionError:
        node.kill()
        raise
    return node


def test_motion_past_its_deadline_is_stopped(master, run, tmp_path):
    """The program plans on a server that moves at full speed, but its motion
    runs on one at a twentieth of it (about 32 s): the deadline from the
    planned duration passes while the motion's server still answers."""
    config = SimPlatform._config(tmp_path, "velocity_scaling: 0.5", "velocity_scaling: 0.05")
    cell = launch_cell(master, "config:=%s" % config)
    fast = None
    try:
        fast = start_fast_planner(master, tmp_path)
        node = run([binary("pose_mover"), "plan_pose:=/fast/plan_pose"])
        records = node.wait_for(lambda rs: any(r.level == "ERROR" for r in rs), timeout=60,
                                what="the Error line of the deadline")
        overdue = [r for r in records if r.level == "ERROR"][0]
        assert overdue.text.startswith("The %s has not ended the motion after waiting " % SERVER), node.output()
        assert " s (planned: " in overdue.text and overdue.text.endswith(" s): stopping the arm"), node.output()
        assert node.wait_exit(10) == 1, node.output()
        assert [r.text for r in node.records()] == [PLAN_OK, overdue.text, STOPPED[2], NOT_MOVED]
    finally:
        if fast is not None:
            fast.kill()
        stop_cell(cell)


class Preempt:
    """Another motion program sends its goal; the test interrupts it once it has taken over."""

    def __init__(self, master):
        self.master = master
        self.node = None

    def act(self):
        self.node = Node(self.master, [binary("pose_mover"), "__name:=Other_Mover"])


class Cancel:
    """A cancel of every goal on the action's cancel topic, from a peer connected
    before the motion (cancel_peer.py), sent when the test asks."""

    def __init__(self, master):
        self.node = Node(master, [ROS_PYTHON, os.path.join(HERE, "cancel_peer.py")])
        wait_until(lambda: "ready" in self.node.lines or self.node.proc.poll() is not None, 60, "the cancelling peer")
        assert "ready" in self.node.lines, self.node.output()

    def act(self):
        self.node.proc.send_signal(signal.SIGUSR1)


OTHER_CLIENTS = {"preempt": Preempt, "cancel": Cancel}


@pytest.mark.parametrize("other", list(OTHER_CLIENTS))
def test_another_client_ending_the_motion_is_named(slow_cell, joints, other):
    master = slow_cell
    peer = OTHER_CLIENTS[other](master)
    node = Node(master, [binary("pose_mover")])
    try:
        joints.wait_for_planned_motion(node, PLAN_OK)
        peer.act()
        assert node.wait_exit(60) == 0, node.output()
        records = node.records()
        assert [r.text for r in records][0] == PLAN_OK and records[-1].text == NOT_MOVED, node.output()
        warned = records[1:-1]
        assert len(warned) == 1 and warned[0].level == "WARN" and warned[0].text.startswith(PREEMPTED), node.output()
        if other == "preempt":
            # The other program leaves the arm where its interrupt stops it, for the cases after this one.
            peer.node.wait_for(lambda rs: any(r.text == PLAN_OK for r in rs), timeout=60, what="the other's plan line")
            assert peer.node.interrupt() == 0, peer.node.output()
    finally:
        node.kill()
        if peer.node is not None:
            peer.node.kill()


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
