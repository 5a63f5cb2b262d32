# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The harness's masters when their port is taken by a master that is not theirs:
another test process's, or one that took the port while a test had killed its
own. The harness must never take another master for its own."""
import subprocess

import pytest

import harness
from harness import ROS_PYTHON, Master, PortTaken, master_pid, wait_until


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


def test_a_new_master_passes_over_a_port_another_master_holds(monkeypatch, foreign_master):
    taken, free = 29998, 29999
    monkeypatch.setattr(harness, "MASTER_PORTS", [taken, free])
    monkeypatch.setattr(harness.random, "shuffle", lambda ports: None)
    foreign_master(taken)
    master = Master()
    assert master.port == free
    assert master_pid(master.uri) == master.proc.pid
