# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The cycling programs when their ROS master dies, is replaced or stops for a while.

roscpp registers a node once: under a restarted master a program would run on
unregistered, deaf to publishers that start later. The programs notice and end
with status 1 for a supervisor to restart them; a master that only stops for
a while and goes on is the same master and ends nothing.
"""
import time

import pytest

from cycling import CYCLE_LINES, LINKS, NODE_NAMES, PROGRAMS, wait_cycles
from harness import Peer, binary
from simcell import stop_cell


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


def test_launch_file_starts_the_program_again_under_the_new_master(master, peer, run):
    peer.set_links(LINKS)
    launch = run(["roslaunch", "cellwork", "zone_monitor.launch"])
    second_peer = None
    try:
        wait_cycles(launch, "zone_monitor", 3, timeout=60)
        master.kill()
        master.start()
        # The first peer stays registered with the old master only.
        second_peer = Peer(master)
        second_peer.set_links(LINKS)
        records = launch.wait_for(lambda rs: rs[-1].level == "ERROR", what="the Error line")
        assert records[-1] == ("ERROR", "ros.cellwork", restarted(master.uri, "/ZoneMonitor"))
        # respawn: the greeting again, and cycles on the new peer's transforms.
        start = len(records)
        launch.wait_count("WELCOME TO ZONE MONITOR", 2, timeout=60)
        wait_cycles(launch, "zone_monitor", 3, start=start, timeout=60)
    finally:
        stop_cell(launch)
        if second_peer is not None:
            second_peer.stop()
