# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Node-test harness: a real ROS master on a free port, the real binaries as
processes, and their log lines parsed in order.

Every process started here gets ROSCONSOLE_FORMAT='${severity} ${logger}: ${message}'
and line-buffered stdout, with stderr merged into stdout, so the records of all
levels arrive in the order they were written.
"""
import contextlib
import fcntl
import json
import os
import random
import re
import shutil
import signal
import socketserver
import subprocess
import tempfile
import threading
import time
import uuid
import xmlrpc.client
import xmlrpc.server
from collections import namedtuple

from leftovers import kill as kill_pids, marked

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVEL = os.environ.get("CELLWORK_DEVEL", os.path.join(REPO, ".build", "ws", "devel"))
ROS_PYTHON = "/usr/bin/python3"

Record = namedtuple("Record", "level logger text")
# Formats that put the record's time first, for Node.stamped: ROS time or wall
# time. Under use_sim_time rosconsole writes ${time} as "WALL, SIMULATED".
ROS_TIME_FORMAT = "${time} ${severity} ${logger}: ${message}"
WALL_TIME_FORMAT = "${walltime} ${severity} ${logger}: ${message}"
RECORD_RE = re.compile(r"^(?:(?:\d+\.\d+, )?(\d+\.\d+) )? ?(DEBUG|INFO|WARN|ERROR|FATAL) (\S+): (.*)$")
ANSI_RE = re.compile(r"\x1b\[[0-9;]*m")
# roslaunch writes its own lines ("[name-N] killing on exit") to the output its
# nodes share, and can write a line's text and its newline apart: a node's
# record then follows roslaunch's text on one line.
ROSLAUNCH_TEXT_RE = re.compile(r"^\[[^\]\s]+-\d+\] [a-z][a-z ]*?(?=(?:DEBUG|INFO|WARN|ERROR|FATAL) \S+: )")
PACKAGE_LOGGER = "ros.cellwork"
# The motion programs pause 3 s before their motion; the node tests shorten that
# (CELLWORK_TEST_PAUSE, set in every master's environment) for the cases that
# neither time nor interrupt the pause. Those run their program with FULL_PAUSE.
# The programs show the setting in one Warn line, which Node.records() leaves
# out where the harness set it (Node.records(raw=True) keeps it).
TEST_PAUSE = "0.5"
FULL_PAUSE = {"CELLWORK_TEST_PAUSE": ""}
TEST_PAUSE_RECORD = Record("WARN", PACKAGE_LOGGER, "CELLWORK_TEST_PAUSE=%s: pausing %s s instead of 3.0 s "
                           "(a test setting)" % (TEST_PAUSE, TEST_PAUSE))
# On MoveIt, the cases that need a planner that takes its whole time only to be
# under way, or to fail (the unreachable goal), shorten MoveIt's planning time
# of 5 s (CELLWORK_TEST_PLANNING_TIME, given to the program as SHORT_PLANNING);
# Node.records() leaves its Warn line out too.
TEST_PLANNING_TIME = "1.5"
SHORT_PLANNING = {"CELLWORK_TEST_PLANNING_TIME": TEST_PLANNING_TIME}
TEST_PLANNING_RECORD = Record("WARN", PACKAGE_LOGGER, "CELLWORK_TEST_PLANNING_TIME=%s: planning for up to %s s "
                              "instead of 5.0 s (a test setting)" % (TEST_PLANNING_TIME, TEST_PLANNING_TIME))


class XmlRpcServer:
    """An XML-RPC server of the test's on a free port of 127.0.0.1, each call
    on a thread of its own, taken by `handler` (a SimpleXMLRPCRequestHandler
    subclass): a master's stand-in as one program sees it."""

    def __init__(self, handler):
        class Server(socketserver.ThreadingMixIn, xmlrpc.server.SimpleXMLRPCServer):
            daemon_threads = True

        self._server = Server(("127.0.0.1", 0), requestHandler=handler, logRequests=False, allow_none=True)
        self.uri = "http://127.0.0.1:%d/" % self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()


def binary(name):
    """Path of a program built into the workspace's devel space."""
    path = os.path.join(DEVEL, "lib", "cellwork", name)
    if not os.path.exists(path):
        raise FileNotFoundError("%s is not built (looked for %s)" % (name, path))
    return path


# Each process started here carries a marker of its own in its environment, so
# that its whole tree can be ended, also the children roslaunch puts in
# sessions of their own.
PROCESS_MARKER = "CELLWORK_TEST_PROCESS"
# Masters listen on ports below the kernel's range for ephemeral ports, so that
# no socket bound to port 0 (every roscpp node's) takes the port of a master
# that a test has killed and is about to start again; a lock file per port
# keeps two masters of concurrent test processes apart.
MASTER_PORTS = range(20000, 30000)
PORT_LOCKS = os.path.join(tempfile.gettempdir(), "cellwork-test-master-ports")
def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))


# The processes started, by owner: conftest.py gives each module and each test
# an owner of its own, which ends at its end whatever the test left running.
_owners = [[]]


@contextlib.contextmanager
def owner():
    """Every process started inside the block is ended when it ends."""
    started = []
    _owners.append(started)
    try:
        yield started
    finally:
        _owners.remove(started)
        end_all([process.end for process in started])


@contextlib.contextmanager
def owned_by(started):
    """The processes started inside the block belong to `started`, the list of an outer owner."""
    _owners.append(started)
    try:
        yield
    finally:
        _owners.pop()


def current_owner():
    return _owners[-1]


def end_all(ends):
    """Calls each of `ends` (the last first), also when one of them fails; raises the first failure."""
    error = None
    while ends:
        try:
            ends.pop()()
        except Exception as e:  # the others are ended all the same
            error = error or e
    if error is not None:
        raise error


def _marked_env(env):
    marker = uuid.uuid4().hex
    env[PROCESS_MARKER] = marker
    return "%s=%s" % (PROCESS_MARKER, marker)


def _end_tree(proc, marker):
    """SIGKILL to the process and every process that carries its marker."""
    if proc.poll() is None:
        proc.kill()
    kill_pids(marked(marker))
    proc.wait()


class _ShortTimeout(xmlrpc.client.Transport):
    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.timeout = 2.0
        return connection


class PortTaken(Exception):
    pass


class Master:
    """rosmaster on a free port, with a private ROS_HOME. The harness knows that the
    master answering on the port is this one: it asks it for its pid."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="cellwork-ros-")
        self.env = dict(os.environ)
        self.env.update({
            "ROS_IP": "127.0.0.1",
            "ROS_HOME": self.home,
            "ROS_LOG_DIR": os.path.join(self.home, "log"),
            "ROSCONSOLE_FORMAT": "${severity} ${logger}: ${message}",
            "ROSCONSOLE_STDOUT_LINE_BUFFERED": "1",
            "PYTHONUNBUFFERED": "1",
            "NO_COLOR": "1",
            "CELLWORK_TEST_PAUSE": TEST_PAUSE,
        })
        self.env.pop("ROS_HOSTNAME", None)
        # ROS scripts that start with "#!/usr/bin/env python3" (joint_state_publisher)
        # must find Debian's python, whatever python3 comes first on PATH.
        shim = os.path.join(self.home, "bin")
        os.mkdir(shim)
        os.symlink(ROS_PYTHON, os.path.join(shim, "python3"))
        self.env["PATH"] = shim + os.pathsep + self.env.get("PATH", "")
        self.marker = _marked_env(self.env)
        self.proc = None
        self._lock = None
        current_owner().append(self)
        try:
            self._start_on_a_free_port()
        except BaseException:
            self.stop()
            raise

    def _start_on_a_free_port(self):
        lowest_ephemeral = _ephemeral_ports()[0]
        ports = [p for p in MASTER_PORTS if p < lowest_ephemeral] or list(MASTER_PORTS)
        # Random order: concurrent test processes rarely try the same port first.
        random.shuffle(ports)
        for port in ports[:200]:
            if not self._reserve(port):
                continue
            try:
                self.start()
                return
            except PortTaken:
                self._end_process()
                self._release()
        raise RuntimeError("no free port for a ROS master in %d..%d" % (MASTER_PORTS[0], MASTER_PORTS[-1]))

    def _reserve(self, port):
        os.makedirs(PORT_LOCKS, exist_ok=True)
        lock = open(os.path.join(PORT_LOCKS, str(port)), "w")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            return False
        self._lock = lock
        self.port = port
        self.uri = "http://127.0.0.1:%d" % port
        self.env["ROS_MASTER_URI"] = self.uri
        return True

    def _release(self):
        if self._lock is not None:
            self._lock.close()
            self._lock = None

    def start(self):
        """Starts rosmaster on the master's port; fails with PortTaken when another process holds the port."""
        self.proc = subprocess.Popen(
            [ROS_PYTHON, "/usr/bin/rosmaster", "--core", "-p", str(self.port)],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(self._answers, 30, "rosmaster on port %d" % self.port)
        except BaseException:
            self._end_process()
            raise

    def kill(self):
        """Ends the master at once (SIGKILL), as a crash does; start() brings up a new one on
        the same port, which stays reserved for it meanwhile."""
        self._end_process()

    def _end_process(self):
        if self.proc is not None:
            _end_tree(self.proc, self.marker)

    def pause(self):
        """Freezes the master (SIGSTOP): it stays the same master but answers nothing until resume()."""
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def _answers(self):
        if self.proc.poll() is not None:
            raise RuntimeError("rosmaster exited with %s" % self.proc.returncode)
        # rosmaster that cannot bind its port does not exit: it waits forever, and
        # the process that holds the port answers in its place.
        pid = master_pid(self.uri)
        if pid is not None and pid != self.proc.pid:
            raise PortTaken("port %d answers with pid %s, not rosmaster's %d" % (self.port, pid, self.proc.pid))
        return pid is not None

    def stop(self):
        try:
            if self.proc is not None and self.proc.poll() is None:
                self.resume()
                self.proc.terminate()
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    pass
                self._end_process()
        finally:
            self._release()
            shutil.rmtree(self.home, ignore_errors=True)

    end = stop


def master_pid(uri):
    """The pid of the master that answers at `uri`, None while nothing answers."""
    try:
        code, _, pid = xmlrpc.client.ServerProxy(uri, transport=_ShortTimeout()).getPid("/cellwork_test")
    except (OSError, xmlrpc.client.Error):
        return None
    return pid if code == 1 else None


def _ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = f.read().split()
        return int(low), int(high)
    except (OSError, ValueError):
        return 32768, 60999


def _parse(line):
    """A line's log record as (time or None, Record), or None."""
    m = RECORD_RE.match(line)
    if not m:
        glued = ROSLAUNCH_TEXT_RE.match(line)
        m = glued and RECORD_RE.match(line[glued.end():])
    if not m:
        return None
    return (float(m.group(1)) if m.group(1) else None), Record(*m.groups()[1:])


class Node:
    """A process beside the master whose output is collected line by line."""

    def __init__(self, master, argv, env=None, stdin=False):
        """stdin=True gives the process a pipe for send()'s lines; else it reads nothing."""
        self.argv = list(argv)
        full_env = dict(master.env)
        full_env.update(env or {})
        self.marker = _marked_env(full_env)
        # The Warn lines of the harness's test settings, which records() leaves out.
        self._test_settings = set()
        if TEST_PAUSE and full_env.get("CELLWORK_TEST_PAUSE") == TEST_PAUSE:
            self._test_settings.add(TEST_PAUSE_RECORD)
        if full_env.get("CELLWORK_TEST_PLANNING_TIME") == TEST_PLANNING_TIME:
            self._test_settings.add(TEST_PLANNING_RECORD)
        self.proc = subprocess.Popen(
            self.argv, env=full_env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        current_owner().append(self)
        self._lines = []
        # Each line's log record as (time, Record), or None, parsed once as it is read:
        # the waits ask for the records every few milliseconds.
        self._parsed = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = ANSI_RE.sub("", raw.decode("utf-8", "replace").rstrip("\n"))
            with self._lock:
                self._lines.append(line)
                self._parsed.append(_parse(line))

    @property
    def lines(self):
        with self._lock:
            return list(self._lines)

    def records(self, logger=PACKAGE_LOGGER, raw=False):
        """Log records in order; logger=None returns those of every logger. The
        Warn lines of the harness's test settings (the shortened pause and
        planning time) only with raw=True."""
        with self._lock:
            parsed = list(self._parsed)
        return [record for _, record in filter(None, parsed)
                if (logger is None or record.logger == logger) and (raw or record not in self._test_settings)]

    def stamped(self, logger=PACKAGE_LOGGER):
        """(time, record) pairs in order, of a node started with a *_TIME_FORMAT; the
        time is the simulated one where a line carries both."""
        with self._lock:
            parsed = list(self._parsed)
        return [(stamp, record) for stamp, record in filter(None, parsed)
                if stamp is not None and (logger is None or record.logger == logger)]

    def output(self):
        return "\n".join(self.lines)

    def send(self, line):
        """A line to the process's stdin (a Node started with stdin=True)."""
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def wait_for(self, predicate, timeout=30, what="a condition"):
        """Waits until predicate(records) is true; fails with the output so far."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self.records()):
                return self.records()
            if self.proc.poll() is not None:
                self._reader.join(5)
                if predicate(self.records()):
                    return self.records()
                raise AssertionError("%s exited with %s before %s; output:\n%s"
                                     % (self.argv[0], self.proc.returncode, what, self.output()))
            time.sleep(0.02)
        raise AssertionError("timed out after %.0f s waiting for %s; output:\n%s"
                             % (timeout, what, self.output()[-6000:]))

    def wait_count(self, text, count, timeout=30, level=None):
        """Waits until `count` records carry exactly `text` (and `level`, if given)."""
        def enough(records):
            return sum(1 for r in records
                       if r.text == text and (level is None or r.level == level)) >= count
        return self.wait_for(enough, timeout, "%d x %r" % (count, text))

    def wait_exit(self, timeout=30):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("%s still running after %.0f s; output:\n%s"
                                 % (self.argv[0], timeout, self.output()[-6000:]))
        self._reader.join(5)
        return code

    def interrupt(self, timeout=15):
        """Sends SIGINT, as Ctrl-C does, and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.wait_exit(timeout)

    def kill(self):
        """SIGKILL to the process and to every process it started, wherever they went."""
        _end_tree(self.proc, self.marker)
        self._reader.join(5)

    end = kill


class Peer:
    """The scriptable transform and topic publisher of tf_peer.py."""

    def __init__(self, master, rate_hz=50.0):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tf_peer.py")
        env = dict(master.env)
        self.marker = _marked_env(env)
        self.proc = subprocess.Popen(
            [ROS_PYTHON, script, str(rate_hz)], env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        current_owner().append(self)

    def _send(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if not answer.startswith("ok"):
            raise AssertionError("peer failed %r: %r" % (command, answer))

    def set(self, child, t=(0.0, 0.0, 0.0), q=(0.0, 0.0, 0.0, 1.0), parent="world", age=0.0):
        """Publishes a frame on /tf, stamped `age` seconds before the peer's clock (negative: ahead of it)."""
        self._send(cmd="set", child=child, parent=parent, t=list(t), q=list(q), age=age)

    def set_links(self, positions, q=(0.0, 0.0, 0.0, 1.0), age=0.0):
        """positions: {link number: (x, y, z)}, all under "world"; in effect together."""
        self._send(cmd="set_all", frames=[dict(child="panda_link%d" % n, parent="world", t=list(t), q=list(q), age=age)
                                          for n, t in sorted(positions.items())])

    def static(self, child, t=(0.0, 0.0, 0.0), q=(0.0, 0.0, 0.0, 1.0), parent="world", age=100.0):
        """Latches a frame on /tf_static, stamped `age` seconds ago: static transforms never age."""
        self._send(cmd="static", child=child, parent=parent, t=list(t), q=list(q), age=age)

    def pause(self):
        """Stops publishing /tf, as a publisher that hangs or dies does; the receivers keep the last transforms."""
        self._send(cmd="pause")

    def resume(self):
        self._send(cmd="resume")

    def param(self, name, value):
        self._send(cmd="param", name=name, value=value)

    def detach(self, child):
        """Moves a frame into a tree of its own, so that lookups from "world" fail."""
        self.set(child, parent="cellwork_test_detached")

    def drop(self, child):
        self._send(cmd="drop", child=child)

    def clock(self, time, factor=1.0, delay=0.0):
        """Publishes /clock from `time` (s) on, at `factor` times the wall clock (0: stopped),
        beginning `delay` wall seconds from now; transform stamps follow it."""
        self._send(cmd="clock", time=float(time), factor=float(factor), delay=float(delay))

    def advertise(self, service):
        """Offers a service under that name (roscpp/Empty); returns once the master knows it."""
        self._send(cmd="service", name=service)

    def publish_uint32(self, topic, data, subscribers=1):
        self._send(cmd="uint32", topic=topic, data=int(data), subscribers=subscribers)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                _end_tree(self.proc, self.marker)

    end = stop


def index_of(records, text, start=0):
    for i in range(start, len(records)):
        if records[i].text == text:
            return i
    raise AssertionError("%r not found after record %d" % (text, start))


