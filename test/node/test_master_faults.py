# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The cycling programs when their ROS master dies, is replaced or stops for a while.

roscpp registers a node once: under a restarted master a program would run on
unregistered, deaf to publishers that start later. The programs notice and end
with status 1 for a supervisor to restart them (roslaunch does with
respawn:=true, after any exit); a master that only stops for a while and goes
on is the same master and ends nothing.
"""
import configparser
import os
import re
import shlex
import signal
import socket
import threading
import time
import xmlrpc.client
import xmlrpc.server

import pytest
from rosmaster.master_api import NUM_WORKERS

from cycling import CYCLE_LINES, LINKS, NODE_NAMES, PROGRAMS, wait_cycles
from harness import DEVEL, REPO, Node, Peer, XmlRpcServer, binary, master_pid, wait_until
from simcell import stop_cell

GREETING = "WELCOME TO ZONE MONITOR"


def restarted(uri, name):
    return ("ROS master at %s no longer knows node %s: it was restarted, and a node does not register again. "
            "Shutting down." % (uri, name))


def gone(uri):
    return "ROS master at %s has been unreachable for 5 s: it is gone. Shutting down." % uri


def start_cycling(peer, run, program):
    peer.set_links(LINKS)
    node = run([binary(program)])
    wait_cycles(node, program, 3)
    return node


# (fault, what happens to the master, the Error line that says so)
FAULTS = [
    ("restart", lambda m: (m.kill(), m.start()), restarted),
    ("gone", lambda m: m.kill(), lambda uri, name: gone(uri)),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("fault,act,error", FAULTS, ids=[f[0] for f in FAULTS])
def test_master_restarted_or_gone_ends_the_program_with_status_one(master, peer, run, program, fault, act, error):
    node = start_cycling(peer, run, program)
    before = len(node.records())
    started = time.monotonic()
    act(master)
    status = node.wait_exit(20)
    took = time.monotonic() - started
    records = node.records()
    assert status == 1, node.output()
    line = ("ERROR", "ros.cellwork", error(master.uri, NODE_NAMES[program]))
    assert records.count(line) == 1, node.output()
    at = records.index(line)
    # Until then the program went on cycling as before; after it at most the rest
    # of the cycle in progress on the main thread (the check runs on the spinner's):
    # no new cycle began, nothing follows the end of that one.
    assert all(r.level == "INFO" for r in records[before:at] + records[at + 1:])
    after = [r.text for r in records[at + 1:]]
    ends = [i for i, text in enumerate(after) if text == CYCLE_LINES[program]]
    assert ends in ([], [len(after) - 1]), node.output()
    # Noticed within a few seconds: the check runs every second; gone means 5 s unreachable.
    assert took < (10.0 if fault == "gone" else 6.0), "took %.1f s" % took


def test_master_stopped_for_a_while_ends_nothing(master, peer, run):
    program = "zone_monitor"
    node = start_cycling(peer, run, program)
    before = len(node.records())
    master.pause()
    try:
        # Stopped for longer than a gone master may stay unreachable: the cycles go on meanwhile.
        wait_cycles(node, program, 60, start=before, timeout=60)
    finally:
        master.resume()
    wait_cycles(node, program, 30, start=len(node.records()), timeout=60)
    assert node.proc.poll() is None
    assert all(r.level == "INFO" for r in node.records()[before:])
    assert node.interrupt() == 0


def restart_master(master, peer):
    """Kills the master and starts a new one; the first peer stays registered with the old one only,
    so a second one publishes the links under the new master."""
    master.kill()
    master.start()
    Peer(master).set_links(LINKS)


def rosnode_kill(master, peer):
    """As `rosnode kill /ZoneMonitor`: the node's shutdown call."""
    api = xmlrpc.client.ServerProxy(master.uri)
    code, message, uri = api.lookupNode("/cellwork_test", NODE_NAMES["zone_monitor"])
    assert code == 1, message
    xmlrpc.client.ServerProxy(uri).shutdown("/cellwork_test", "stopped by the test")


def ended(status):
    if status == 0:
        return re.compile(r"^\[ZoneMonitor-1\] process has finished cleanly$")
    return re.compile(r"^\[ZoneMonitor-1\] process has died \[pid \d+, exit code %d, " % status)


# (case, launch arguments, what ends the program, its exit status, whether roslaunch starts it again)
RESPAWN_CASES = [
    ("master-restarted", (), restart_master, 1, False),
    ("master-restarted-respawn", ("respawn:=true",), restart_master, 1, True),
    ("rosnode-kill", (), rosnode_kill, 0, False),
    ("rosnode-kill-respawn", ("respawn:=true",), rosnode_kill, 0, True),
]


@pytest.mark.parametrize("args,act,status,again", [c[1:] for c in RESPAWN_CASES], ids=[c[0] for c in RESPAWN_CASES])
def test_launch_file_starts_the_program_again_only_with_respawn(master, peer, run, args, act, status, again):
    peer.set_links(LINKS)
    launch = run(["roslaunch", "cellwork", "zone_monitor.launch"] + list(args))
    try:
        wait_cycles(launch, "zone_monitor", 3, timeout=60)
        act(master, peer)
        wait_until(lambda: any(ended(status).match(line) for line in launch.lines), 30,
                   "roslaunch to report the program's exit with status %d" % status)
        start = len(launch.records())
        if again:
            # respawn: the greeting again, and cycles on the transforms of the master it finds.
            launch.wait_count(GREETING, 2, timeout=60)
            wait_cycles(launch, "zone_monitor", 3, start=start, timeout=60)
        else:
            # The launch's only node has ended and is not started again: roslaunch ends too.
            assert launch.wait_exit(30) == 0, launch.output()
            assert "all processes on machine have died, roslaunch will exit" in launch.lines
            assert launch.records().count(("INFO", "ros.cellwork", GREETING)) == 1
    finally:
        stop_cell(launch)


UNITS = os.path.join(REPO, "config", "systemd")
INSTALLED_SETUP = "/opt/cellwork/setup.bash"


def unit_service(unit):
    service = configparser.ConfigParser(interpolation=None, strict=False)
    service.optionxform = str
    service.read(os.path.join(UNITS, unit))
    return service["Service"]


def exec_start(unit, instance=""):
    """A unit's ExecStart as systemd runs it (its %i and $$ expanded), on this workspace's setup file
    instead of the installed one."""
    command = unit_service(unit)["ExecStart"].replace("%i", instance).replace("$$", "$")
    assert INSTALLED_SETUP in command
    return shlex.split(command.replace(INSTALLED_SETUP, os.path.join(DEVEL, "setup.bash")))


def unit_command(program):
    """The ExecStart of cellwork@program, whose restart policy the statuses below serve."""
    section = unit_service("cellwork@.service")
    assert section["Restart"] == "on-failure"
    assert "SuccessExitStatus" not in section, "the unit counts other statuses as success"
    assert section["KillSignal"] == "SIGTERM"
    return exec_start("cellwork@.service", program)


def stop_as_systemd(master, node):
    """systemctl stop: the unit's KillSignal to the main process."""
    node.proc.send_signal(signal.SIGTERM)


# (what ends the program, its exit status: on-failure restarts after 1, not after 0)
UNIT_CASES = [
    pytest.param(lambda master, node: (master.kill(), master.start()), 1, id="master-restarted"),
    pytest.param(lambda master, node: master.kill(), 1, id="master-gone"),
    pytest.param(stop_as_systemd, 0, id="systemctl-stop"),
    # Another instance under the same node name: the master shuts the first one down, which
    # must stay down, so that two of them never restart each other.
    pytest.param(lambda master, node: Node(master, node.argv), 0, id="same-name-started"),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("act,status", UNIT_CASES)
def test_systemd_unit_command_exits_with_the_status_its_restart_policy_relies_on(master, peer, run, program, act,
                                                                                 status):
    peer.set_links(LINKS)
    node = run(unit_command(program))
    wait_cycles(node, program, 3, timeout=60)
    act(master, node)
    assert node.wait_exit(30) == status, node.output()


def test_a_node_the_master_cannot_reach_leaves_its_taken_name_to_the_newer_one(master, peer, run):
    # The older instance advertises an address that does not resolve, so the master's shutdown
    # call never reaches it: its own check ends it, with status 0 (the unit does not start it
    # again), and the newer instance keeps the name and runs on.
    program = "zone_monitor"
    name = NODE_NAMES[program]
    peer.set_links(LINKS)
    older = run(unit_command(program), env={"ROS_HOSTNAME": "unreachable.invalid"})
    wait_cycles(older, program, 3, timeout=60)
    newer = run(unit_command(program))
    assert older.wait_exit(30) == 0, older.output()
    code, message, newer_uri = xmlrpc.client.ServerProxy(master.uri).lookupNode("/cellwork_test", name)
    assert code == 1, message
    text = re.compile(re.escape("ROS master at %s has node %s at %s, not at this process (" %
                                (master.uri, name, newer_uri)) +
                      r"http://unreachable\.invalid:\d+/" +
                      re.escape("): another node took the name, and the master's shutdown call did not reach "
                                "this one. Shutting down."))
    errors = [r for r in older.records() if r.level == "ERROR"]
    assert len(errors) == 1 and text.fullmatch(errors[0].text), older.output()
    wait_cycles(newer, program, 20, start=len(newer.records()), timeout=60)
    assert newer.interrupt() == 0


def test_systemd_units_commands_run_the_cell_and_the_master_unit_ends_with_status_zero_when_its_master_dies(
        master, run):
    # roscore ends with status 0 when its master dies: the master's unit restarts it always.
    assert unit_service("cellwork-master.service")["Restart"] == "always"
    master.kill()  # its port stays reserved for the unit's master
    roscore = run(exec_start("cellwork-master.service"))
    wait_until(lambda: master_pid(master.uri) is not None, 60, "the unit's master to answer at %s" % master.uri)
    cell = run(exec_start("cellwork-cell.service"))
    try:
        # The program cycles on the transforms of the cell that the cell's unit started.
        node = run(unit_command("layout_probe"))
        wait_cycles(node, "layout_probe", 3, timeout=60)
        os.kill(master_pid(master.uri), signal.SIGKILL)
        assert roscore.wait_exit(30) == 0, roscore.output()
        assert node.wait_exit(30) == 1, node.output()
    finally:
        stop_cell(cell)
# Another node is only an address (nothing listens there).
OTHER_NODE = "http://127.0.0.1:9/"


class WatchedMaster:
    """The test's master as one program sees it: an XML-RPC server that passes
    every call on to the master and keeps, in order, the answers to the
    program's registration check (lookupNode of its own name), once they have
    been sent back."""

    def __init__(self, master, name):
        self.master = master
        self.name = name
        self.answers = []
        watched = self

        class Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
            def do_POST(self):
                self.answer = None
                super().do_POST()
                if self.answer is not None:
                    watched.answers.append(self.answer)

            def _dispatch(self, method, params):
                code, message, value = getattr(xmlrpc.client.ServerProxy(watched.master.uri), method)(*params)
                if method == "lookupNode" and list(params) == [watched.name, watched.name]:
                    self.answer = (code, value)
                return code, message, value

        self.server = XmlRpcServer(Handler)
        self.uri = self.server.uri

    def close(self):
        self.server.close()


class HeldMasterCalls:
    """Holds every thread the master has for calling nodes: nodes registered at
    an address of this test that takes their calls and answers none until
    release(). The master's calls to other nodes (a shutdown request among them)
    wait meanwhile."""

    TOPIC = "/cellwork_test_held"

    def __init__(self, master):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.calls = []
        threading.Thread(target=self._accept, daemon=True).start()
        base = "http://127.0.0.1:%d/" % self.listener.getsockname()[1]
        api = xmlrpc.client.ServerProxy(master.uri)
        # One subscriber per thread, each at an address of its own: the master
        # calls one address from one thread at a time.
        for n in range(NUM_WORKERS):
            api.registerSubscriber("/cellwork_test_held_%d" % n, self.TOPIC, "std_msgs/String", base + str(n))
        # A publisher makes the master tell each subscriber.
        api.registerPublisher("/cellwork_test_holder", self.TOPIC, "std_msgs/String", OTHER_NODE)
        wait_until(lambda: len(self.calls) >= NUM_WORKERS, 30, "the master's %d threads calling" % NUM_WORKERS)

    def _accept(self):
        while True:
            try:
                call, _ = self.listener.accept()
            except OSError:
                return
            self.calls.append(call)

    def release(self):
        """Ends the held calls unanswered: the master's threads go on with their next calls."""
        self.listener.close()
        for call in self.calls:
            call.close()


def other_node_takes_the_name(master, name):
    """Another node registers under `name`: from then on the master answers
    lookupNode with the other's address and sends the program a shutdown request."""
    api = xmlrpc.client.ServerProxy(master.uri)
    api.registerSubscriber(name, "/cellwork_test_clash", "std_msgs/String", OTHER_NODE)


@pytest.mark.parametrize("program", PROGRAMS)
def test_name_taken_before_the_masters_shutdown_request_arrives_ends_the_program_with_status_zero(
        master, peer, run, program):
    """The master already answers with the other node's address while its
    shutdown request to the program is still on its way: the registration check
    that sees the other address must wait for the request (one check period),
    not take the master for restarted. The request is held here until the
    program has been sent that answer, then let go."""
    name = NODE_NAMES[program]
    watched = WatchedMaster(master, name)
    held = None
    try:
        peer.set_links(LINKS)
        node = run([binary(program)], {"ROS_MASTER_URI": watched.uri})
        wait_cycles(node, program, 3)
        wait_until(lambda: watched.answers, 10, "the program's registration check")
        held = HeldMasterCalls(master)
        seen = len(watched.answers)
        other_node_takes_the_name(master, name)
        wait_until(lambda: any(code == 1 and value == OTHER_NODE for code, value in watched.answers[seen:]),
                   10, "the registration check answered with the other node's address")
        held.release()
        status = node.wait_exit(20)
    finally:
        if held is not None:
            held.release()
        watched.close()
    assert status == 0, node.output()
    assert not [r for r in node.records() if r.level == "ERROR"], node.output()
    assert "Shutdown request received." in node.output(), node.output()
