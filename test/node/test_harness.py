# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The harness itself: its masters when their port is taken by a master that is
not theirs (another test process's, or one that took the port while a test had
killed its own), which it must never take for its own; and a failing case,
which must leave no process behind; and its reading of log records from an
output that roslaunch shares with its nodes."""
import fcntl
import os
import random
import socket
import subprocess
import uuid

import pytest

import harness
from harness import ROS_PYTHON, Master, PortTaken, master_pid, wait_until
from leftovers import command_line, kill, marked

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def foreign_master():
    """foreign_master(port): a rosmaster outside the harness on that port, answering."""
    started = []

    def start(port):
        proc = subprocess.Popen([ROS_PYTHON, "/usr/bin/rosmaster", "--core", "-p", str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(proc)
        wait_until(lambda: master_pid("http://127.0.0.1:%d" % port) == proc.pid, 30,
                   "the foreign master on port %d" % port)
        return proc

    yield start
    for proc in started:
        proc.kill()
        proc.wait()


def test_restart_on_a_port_taken_meanwhile_fails_instead_of_using_the_other_master(master, foreign_master):
    master.kill()
    foreign_master(master.port)
    with pytest.raises(PortTaken):
        master.start()
    # Its own rosmaster, which could not bind the port, is not left waiting.
    assert master.proc.poll() is not None


def unused_port_pair():
    """Two ports in the harness's range that no process binds and no harness
    process has reserved now, at random: test runs beside this one (another
    workspace's, say) take other ports."""
    ports = list(harness.MASTER_PORTS)
    os.makedirs(harness.PORT_LOCKS, exist_ok=True)
    while True:
        taken, free = random.sample(ports, 2)
        if all(_unused(port) for port in (taken, free)):
            return taken, free


def _unused(port):
    try:
        with open(os.path.join(harness.PORT_LOCKS, str(port)), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with socket.socket() as s:
            s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False


def test_a_new_master_passes_over_a_port_another_master_holds(monkeypatch, foreign_master):
    taken, free = unused_port_pair()
    monkeypatch.setattr(harness, "MASTER_PORTS", [taken, free])
    monkeypatch.setattr(harness.random, "shuffle", lambda ports: None)
    foreign_master(taken)
    master = Master()
    assert master.port == free
    assert master_pid(master.uri) == master.proc.pid


# Bodies of a case that fails with processes running: roslaunch's cell (whose nodes
# run in sessions of their own) and a program started outside any fixture.
FAILING_BODIES = {
    "assertion": "    raise AssertionError('made to fail')\n",
    "later-start-throws": "    harness.binary('cellwork_not_built')\n",
}


@pytest.mark.parametrize("body", sorted(FAILING_BODIES))
def test_a_failing_case_leaves_no_process_behind(tmp_path, body):
    case = tmp_path / "test_made_to_fail.py"
    case.write_text("import harness\nimport simcell\n\n\ndef test_fails(master):\n"
                    "    simcell.launch_cell(master)\n"
                    "    harness.Node(master, [harness.binary('zone_monitor')])\n" + FAILING_BODIES[body])
    run = "CELLWORK_TEST_RUN=%s" % uuid.uuid4().hex
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]),
               CELLWORK_TEST_RUN=run.partition("=")[2])
    out = subprocess.run([ROS_PYTHON, "-m", "pytest", "-p", "no:cacheprovider", "-p", "conftest", "-q",
                          "--rootdir", str(tmp_path), "-c", os.devnull, str(case)],
                         env=env, capture_output=True, text=True, timeout=300)
    left = [(pid, command_line(pid)) for pid in marked(run)]
    kill([pid for pid, _ in left])
    assert out.returncode == 1 and "1 failed" in out.stdout, out.stdout + out.stderr
    assert left == []


# Lines of a shared output and the record read from each, if any, by name.
PARSED_LINES = {
    "record": ("WARN ros.cellwork: Interrupted during the motion: stopping the arm",
               harness.Record("WARN", "ros.cellwork", "Interrupted during the motion: stopping the arm")),
    "stamped": ("1767225600.123 INFO ros.cellwork: The arm has stopped: x",
                harness.Record("INFO", "ros.cellwork", "The arm has stopped: x")),
    # roslaunch wrote its text, the node its whole record, then roslaunch its newline.
    "after_roslaunch": ("[cell_path_markers-5] killing on exitWARN ros.cellwork: Interrupted during the motion: "
                        "stopping the arm",
                        harness.Record("WARN", "ros.cellwork", "Interrupted during the motion: stopping the arm")),
    "roslaunch_alone": ("[cell_audit-7] process has finished cleanly", None),
    "roslaunch_quoting": ("[cell_audit-7] process has died [pid 12, exit code 1, cmd a WARN b: c]", None),
    "other": ("log file: /tmp/x.log", None),
}


@pytest.mark.parametrize("line,record", list(PARSED_LINES.values()), ids=list(PARSED_LINES))
def test_records_are_read_also_where_roslaunch_shares_their_line(line, record):
    parsed = harness._parse(line)
    assert (parsed and parsed[1]) == record
