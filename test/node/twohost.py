# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Two hosts on one machine, for node tests of a cell whose programs run on
another host than the arm: network namespaces "robot" and "operator", each
with one TAP device, and between them a third namespace where netrelay.py
passes the frames from one device to the other, late, lost or not at all
(`TwoHosts.set`, `TwoHosts.partition`). The ROS master runs on the robot
(`HostMaster`); each host's processes have ROS_IP set to its own address and
ROS_MASTER_URI to the master's.

A `Host` serves where the harness takes a master (Node, Joints, platforms'
master queries): it has the master's URI and the host's environment. Processes
and sockets made inside `host.inside()` live in its namespace: the block
moves the calling thread there and back (setns), and whatever it starts
inherits the namespace. The hosts' addresses are reachable from their two
namespaces only; nothing is routed anywhere else.

The namespaces are named after the test process (cellwork-PID-robot, ...), so
that parallel workers do not meet; those of a process that has gone are
deleted at the next start. `TwoHosts` belongs to the harness's current owner:
it ends with it, after the processes started after it, and deletes its
namespaces also when a case failed.
"""
import contextlib
import ctypes
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import threading
import time

import harness
import platforms
from harness import ROS_PYTHON, Master, Node, wait_until
from leftovers import kill as kill_pids, marked
from platforms import MoveItPlatform, registered
from simcell import START, stop_cell

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "netrelay.py")
PREFIX = "cellwork-"
ROBOT_ADDRESS, OPERATOR_ADDRESS = "10.251.0.1", "10.251.0.2"
# Fixed, so that neither host ever asks for the other's: an ARP request lost
# to the link's faults would add a second of its own to the case.
ROBOT_MAC, OPERATOR_MAC = "02:ce:11:00:00:01", "02:ce:11:00:00:02"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _ip(*args):
    subprocess.run(["ip"] + list(args), check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _namespaces():
    listed = subprocess.run(["ip", "netns", "list"], check=True, capture_output=True, text=True).stdout
    return [line.split()[0] for line in listed.splitlines() if line.strip()]


def unavailable():
    """Why this machine cannot have the two hosts, or None when it can."""
    if os.geteuid() != 0:
        return "network namespaces need root (running as uid %d)" % os.geteuid()
    if shutil.which("ip") is None:
        return "no `ip` (iproute2) on PATH to make network namespaces"
    probe = "%s%d-probe" % (PREFIX, os.getpid())
    try:
        _ip("netns", "add", probe)
    except subprocess.CalledProcessError as e:
        return "`ip netns add` fails here: %s" % e.stderr.decode(errors="replace").strip()
    try:
        _ip("netns", "del", probe)
    except subprocess.CalledProcessError:
        pass
    try:
        os.close(os.open("/dev/net/tun", os.O_RDWR))
    except OSError as e:
        return "no TAP devices for the link between the hosts: /dev/net/tun: %s" % e.strerror
    return None


def _setns(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "setns(%s): %s" % (path, os.strerror(err)))
    finally:
        os.close(fd)


class Host:
    """One host of the two: its namespace, address and ROS environment."""

    def __init__(self, namespace, address, env):
        self.namespace = namespace
        self.address = address
        self.env = dict(env, ROS_IP=address)
        self.uri = self.env.get("ROS_MASTER_URI")

    @contextlib.contextmanager
    def inside(self):
        """The calling thread, and what it starts or opens meanwhile, in this host's namespace."""
        own = "/proc/thread-self/ns/net"
        back = os.open(own, os.O_RDONLY)
        try:
            _setns("/run/netns/" + self.namespace)
            try:
                yield self
            finally:
                if _libc.setns(back, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back to the test's own namespace")
        finally:
            os.close(back)


class HostMaster(Master):
    """harness.Master, on the robot host: its URI is the robot's address, and
    every process of its environment says so (ROS_IP)."""

    def __init__(self, host):
        self.host = host
        super().__init__()

    def _reserve(self, port):
        if not super()._reserve(port):
            return False
        self.uri = "http://%s:%d" % (self.host.address, port)
        self.env["ROS_MASTER_URI"] = self.uri
        self.env["ROS_IP"] = self.host.address
        return True

    def start(self):
        with self.host.inside():
            super().start()


class TwoHosts:
    """The namespaces, the link between them and its relay. `robot` and
    `operator` are Hosts once `start_master` has run."""

    def __init__(self, seed=1):
        _clear_stale()
        base = "%s%d-" % (PREFIX, os.getpid())
        taken = set(_namespaces())
        n = 0
        while base + "%d-robot" % n in taken:
            n += 1
        base += "%d-" % n
        self.names = {side: base + side for side in ("robot", "operator", "link")}
        self.relay = None
        self.robot = self.operator = self.master = None
        harness.current_owner().append(self)
        try:
            self._make(seed)
        except BaseException:
            self.end()
            raise

    def _make(self, seed):
        for name in self.names.values():
            _ip("netns", "add", name)
        for name in self.names.values():
            _ip("-n", name, "link", "set", "lo", "up")
        suffix = self.names["robot"].split("-")[1] + self.names["robot"].split("-")[2]
        taps = {"robot": "cwr" + suffix, "operator": "cwo" + suffix}
        env = dict(os.environ)
        self.marker = harness._marked_env(env)
        self.relay = subprocess.Popen(
            ["ip", "netns", "exec", self.names["link"], ROS_PYTHON, RELAY, taps["robot"], taps["operator"], str(seed)],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        ready = self.relay.stdout.readline().strip()
        if ready != "ready":
            raise RuntimeError("netrelay.py did not start: %r%s" % (ready, self.relay.stdout.read()))
        for side, address, mac, other, other_mac in (
                ("robot", ROBOT_ADDRESS, ROBOT_MAC, OPERATOR_ADDRESS, OPERATOR_MAC),
                ("operator", OPERATOR_ADDRESS, OPERATOR_MAC, ROBOT_ADDRESS, ROBOT_MAC)):
            name, tap = self.names[side], taps[side]
            _ip("-n", self.names["link"], "link", "set", tap, "netns", name)
            _ip("-n", name, "link", "set", tap, "address", mac)
            _ip("-n", name, "addr", "add", address + "/24", "dev", tap)
            _ip("-n", name, "link", "set", tap, "up")
            _ip("-n", name, "neigh", "replace", other, "lladdr", other_mac, "dev", tap, "nud", "permanent")

    def start_master(self):
        """The ROS master on the robot; sets `robot` and `operator`."""
        robot = Host(self.names["robot"], ROBOT_ADDRESS, os.environ)
        self.master = HostMaster(robot)
        self.robot = Host(self.names["robot"], ROBOT_ADDRESS, self.master.env)
        self.operator = Host(self.names["operator"], OPERATOR_ADDRESS, self.master.env)
        return self.master

    def _send(self, **command):
        self.relay.stdin.write(json.dumps(command) + "\n")
        self.relay.stdin.flush()
        answer = self.relay.stdout.readline().strip()
        if not answer.startswith("ok"):
            raise AssertionError("netrelay.py failed %r: %r" % (command, answer))
        return answer

    def set(self, delay=0.0, jitter=0.0, loss=0.0):
        """Each frame of either direction `delay` ± `jitter` s late, or lost with probability `loss`."""
        self._send(cmd="set", delay=delay, jitter=jitter, loss=loss)

    def partition(self, on=True):
        self._send(cmd="partition", on=on)

    def stats(self):
        """(forwarded, dropped) frames so far."""
        _, forwarded, dropped = self._send(cmd="stats").split()
        return int(forwarded), int(dropped)

    def round_trip(self, probes=50, timeout=1.0):
        """(median, max, lost) of UDP probes from the operator to the robot and back, in s."""
        with self.robot.inside():
            echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        echo.bind((ROBOT_ADDRESS, 0))
        echo.settimeout(0.2)
        stop = threading.Event()

        def answer():
            while not stop.is_set():
                try:
                    data, peer = echo.recvfrom(64)
                except socket.timeout:
                    continue
                echo.sendto(data, peer)

        server = threading.Thread(target=answer, daemon=True)
        server.start()
        with self.operator.inside():
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        times, lost = [], 0
        try:
            for n in range(probes):
                sent = time.monotonic()
                probe.sendto(str(n).encode(), echo.getsockname())
                probe.settimeout(timeout)
                while True:
                    try:
                        data, _ = probe.recvfrom(64)
                    except socket.timeout:
                        lost += 1
                        break
                    if data == str(n).encode():
                        times.append(time.monotonic() - sent)
                        break
        finally:
            stop.set()
            server.join(2)
            probe.close()
            echo.close()
        return (statistics.median(times) if times else None, max(times) if times else None, lost)

    def end(self):
        try:
            if self.relay is not None and self.relay.poll() is None:
                self.relay.stdin.close()
                try:
                    self.relay.wait(5)
                except subprocess.TimeoutExpired:
                    pass
            if self.relay is not None:
                if self.relay.poll() is None:
                    self.relay.kill()
                kill_pids(marked(self.marker))
                self.relay.wait()
        finally:
            for name in self.names.values():
                if name in _namespaces():
                    _ip("netns", "del", name)


def start_chain(two, scaling, guard=None, guard_node=None):
    """The chain's cell on the robot (launch/moveit/cell.launch
    controllers:=ros_control at velocity_scaling `scaling`) and, with `guard`
    (a program), that robot-side guard as `guard_node` unless the cell runs it;
    sets two.cell and two.guard (None where the cell runs it, or no guard)."""
    with two.robot.inside():
        cell = Node(two.robot, ["roslaunch", MoveItPlatform.CELL, "controllers:=ros_control",
                                "velocity_scaling:=%s" % scaling])
    two.cell, two.guard = cell, None
    try:
        wait_until(lambda: platforms.current()._ready(cell), 120, "move_group on the robot: %r, and the controllers"
                   % MoveItPlatform.READY)
        if guard is not None:
            with two.robot.inside():
                if not registered(two.robot, guard_node):
                    two.guard = Node(two.robot, [guard, "__name:=" + guard_node.lstrip("/")])
                wait_until(lambda: registered(two.robot, guard_node), 60, "the guard %s running" % guard_node)
    except BaseException:
        stop_cell(cell)
        raise
    return cell


def arm_to_start(two):
    """Brings the arm back to the start pose, on the robot, as the shared cells' fixture does (arm_home.py)."""
    with two.robot.inside():
        back = Node(two.robot, [ROS_PYTHON, os.path.join(HERE, "arm_home.py"), "moveit",
                                ",".join(repr(q) for q in START)])
    try:
        assert back.wait_exit(180) == 0, back.output()
    finally:
        back.kill()


def _clear_stale():
    """Deletes the namespaces of test processes that have gone."""
    for name in _namespaces():
        m = re.match(re.escape(PREFIX) + r"(\d+)-", name)
        if m and not os.path.exists("/proc/" + m.group(1)):
            try:
                _ip("netns", "del", name)
            except subprocess.CalledProcessError:
                pass
