"""The cycling programs when their ROS master dies, is replaced or stops for a while.

roscpp registers a node once: under a restarted master a program would run on
unregistered, deaf to publishers that start later. The programs notice and end
with status 1 for a supervisor to restart them; a master that only stops for
a while and goes on is the same master and ends nothing.
"""
import time

import pytest

from harness import Master, Node, Peer, binary

LINKS = {n: (0.1 * n, 0.0, 0.3) for n in range(1, 8)}
CYCLE_LINES = {
    "link_reporter": "panda_link7 Orientation is  w = 1, x = 0, y = 0, z = 0",
    "zone_monitor": " THE ROBOT HAS REACHED IN AN UNSAFE POSITION ",
    "layout_probe": " TEST CASE SUCCESSFUL. ROBOT FPE HAS 7 JOINTS ",
}
NODE_NAMES = {"link_reporter": "/ROSNODE1", "zone_monitor": "/ZoneMonitor", "layout_probe": "/TestNode"}
PROGRAMS = sorted(CYCLE_LINES)


def restarted(uri, name):
    return ("ROS master at %s no longer knows node %s: it was restarted, and a node does not register again. "
            "Shutting down." % (uri, name))


def gone(uri):
    return "ROS master at %s has been unreachable for 5 s: it is gone. Shutting down." % uri


@pytest.fixture
def cycling():
    """cycling(program) starts the program beside a fresh master and a peer, and waits for complete cycles."""
    parts = []

    def start(program):
        master = Master()
        parts.append(master)
        peer = Peer(master)
        parts.append(peer)
        # Link 2 inside its region, so that zone_monitor logs every complete cycle.
        peer.set_links({**LINKS, 2: (0.0, 0.0, 0.333)})
        node = Node(master, [binary(program)])
        parts.append(node)
        node.wait_count(CYCLE_LINES[program], 3)
        return master, node

    yield start
    for part in reversed(parts):
        if isinstance(part, Node):
            part.kill()
        else:
            part.stop()


def cycles(node, program):
    return sum(1 for r in node.records() if r.text == CYCLE_LINES[program])


# (fault, what the master does, the Error line expected, or None: the program goes on)
FAULTS = [
    ("restart", lambda m: (m.kill(), m.start()), restarted),
    ("gone", lambda m: m.kill(), lambda uri, name: gone(uri)),
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("fault,act,error", FAULTS, ids=[f[0] for f in FAULTS])
def test_master_restarted_or_gone_ends_the_program_with_status_one(cycling, program, fault, act, error):
    master, node = cycling(program)
    before = len(node.records())
    started = time.monotonic()
    act(master)
    status = node.wait_exit(20)
    took = time.monotonic() - started
    records = node.records()
    assert status == 1, node.output()
    assert records[-1] == ("ERROR", "ros.cellwork", error(master.uri, NODE_NAMES[program]))
    # Until then the program went on cycling as before.
    assert all(r.level == "INFO" for r in records[before:-1])
    # Noticed within a few seconds: the check runs every second; gone means 5 s unreachable.
    assert took < (10.0 if fault == "gone" else 6.0), "took %.1f s" % took


def test_master_stopped_for_a_while_ends_nothing(cycling):
    program = "zone_monitor"
    master, node = cycling(program)
    before = len(node.records())
    master.pause()
    try:
        # Stopped for longer than a gone master may stay unreachable: cycles go on meanwhile.
        start = cycles(node, program)
        node.wait_count(CYCLE_LINES[program], start + 60, timeout=60)
    finally:
        master.resume()
    start = cycles(node, program)
    node.wait_count(CYCLE_LINES[program], start + 30, timeout=60)
    assert node.proc.poll() is None
    assert all(r.level == "INFO" for r in node.records()[before:])
    assert node.interrupt() == 0
