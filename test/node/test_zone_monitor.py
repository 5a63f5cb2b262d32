# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""zone_monitor against a real master and real transforms.

zone_monitor logs nothing on a complete cycle until a flag latches, so a quiet
result needs evidence that cycles did complete. Each case starts the node with
"panda_link7" detached: its Warn lines name that link once the other six
resolve, which shows the node's buffer holds the case's positions. Then link 7
joins, and layout_probe, beside it on the same transforms, serves as the cycle
clock: while it logs its pass lines, zone_monitor's Warn lines must have
stopped, so its cycles complete.
"""
import pytest

from harness import Master, Node, Peer, binary, index_of

GREETING = "WELCOME TO ZONE MONITOR"
UNSAFE = " THE ROBOT HAS REACHED IN AN UNSAFE POSITION "
CLOCK_TICK = " TEST CASE SUCCESSFUL. ROBOT FPE HAS 7 JOINTS "
THRESHOLDS = {1: 0.0, 2: 1.0, 3: 1.0, 4: 0.0, 5: 0.0, 6: 1.0, 7: 0.0}
SAFE = (0.0, 0.0, 5.0)
GATE = 7

# (link, position, unsafe line expected); the other links stay at SAFE.
CASES = [
    (2, (1.0, 1.0, 1.0), True),
    (2, (1.0, 1.0, 1.01), False),
    (1, (-0.1, -0.2, -0.3), True),
    (1, (-0.1, -0.2, 0.3), False),
    # Above the threshold in double precision, at it once narrowed to float.
    (2, (1.00000001, 1.0, 1.0), True),
    (3, (1.0, 1.00000001, 1.0), True),
    (6, (1.0, 1.0, 1.00000001), True),
    (4, (0.0, -1.0, 0.0), True),
    (5, (-2.0, -2.0, -2.0), True),
    (7, (0.0, 0.0, 0.0), True),
    (3, (0.9, 0.2, -4.0), True),
    (6, (-1.0, 1.5, -1.0), False),
    # Below the thresholds of links 2, 3 and 6, above those of the others.
    (1, (0.5, 0.5, 0.5), False),
    (4, (0.5, 0.5, 0.5), False),
    (5, (0.5, 0.5, 0.5), False),
    (7, (0.5, 0.5, 0.5), False),
    (7, (-1.0, -1.0, 1e-3), False),
]


def count(records, text):
    return sum(1 for r in records if r.text == text)


def warns(records):
    return [r for r in records if r.level == "WARN"]


class Cell:
    """A master, the transform peer and the layout_probe clock, shared by the cases of a module."""

    def __init__(self):
        self.master = Master()
        self.peer = Peer(self.master)
        self.published = {}
        self.nodes = []
        try:
            self.set_links({n: SAFE for n in range(1, 8)})
            self.clock_node = self.start("layout_probe")
        except Exception:
            self.stop()
            raise

    def start(self, program):
        node = Node(self.master, [binary(program)])
        self.nodes.append(node)
        return node

    def set_links(self, positions):
        for n, xyz in sorted(positions.items()):
            if self.published.get(n) != xyz:
                self.peer.set("panda_link%d" % n, xyz)
                self.published[n] = xyz

    def detach(self, n):
        self.peer.detach("panda_link%d" % n)
        self.published.pop(n, None)

    def clock(self, n):
        """Waits for n more cycles of the clock node."""
        start = count(self.clock_node.records(), CLOCK_TICK)
        self.clock_node.wait_count(CLOCK_TICK, start + n)

    def start_gated(self, positions):
        """Starts zone_monitor on `positions` ({link: xyz}, others SAFE) with link 7 held back, then lets it in."""
        self.set_links({n: positions.get(n, SAFE) for n in range(1, 8) if n != GATE})
        self.detach(GATE)
        node = self.start("zone_monitor")
        node.wait_for(lambda rs: any("panda_link%d" % GATE in r.text for r in warns(rs)),
                      what="a Warn line about the held-back link")
        self.set_links({GATE: positions.get(GATE, SAFE)})
        return node

    def stop(self):
        for node in self.nodes:
            node.kill()
        self.peer.stop()
        self.master.stop()


@pytest.fixture(scope="module")
def cell():
    c = Cell()
    yield c
    assert c.clock_node.interrupt() == 0
    c.stop()


def wait_quiet_cycles(node, cell):
    """Waits until the node's cycles complete: no Warn line across two clock cycles."""
    cell.clock(1)
    before = len(warns(node.records()))
    cell.clock(2)
    after = warns(node.records())
    assert len(after) == before, "zone_monitor still failing lookups: %r" % after[-1].text


@pytest.mark.parametrize("link,position,expected", CASES,
                         ids=["link%d-%r-%s" % (n, p, "unsafe" if e else "safe") for n, p, e in CASES])
def test_unsafe_rule_at_its_boundaries(cell, link, position, expected):
    node = cell.start_gated({link: position})
    if expected:
        records = node.wait_count(UNSAFE, 1)
    else:
        wait_quiet_cycles(node, cell)
        records = node.records()
        assert count(records, UNSAFE) == 0

    assert records[0] == ("INFO", "ros.cellwork", GREETING)
    # Before the rule has anything to say, only Warn lines follow the greeting.
    first_unsafe = len(records) if not expected else index_of(records, UNSAFE)
    assert all(r.level == "WARN" for r in records[1:first_unsafe])
    unsafe_lines = [r for r in records if r.text == UNSAFE]
    assert all(r == ("INFO", "ros.cellwork", UNSAFE) for r in unsafe_lines)
    assert node.interrupt() == 0


def test_all_links_safe_log_no_unsafe_line(cell):
    node = cell.start_gated({})
    wait_quiet_cycles(node, cell)
    cell.clock(5)
    records = node.records()
    assert count(records, UNSAFE) == 0
    assert [r for r in records if r.level != "WARN"] == [("INFO", "ros.cellwork", GREETING)]
    assert node.interrupt() == 0


def test_flag_latches_and_a_failed_cycle_logs_only_its_warning(cell):
    node = cell.start_gated({2: (1.0, 1.0, 1.0)})
    node.wait_count(UNSAFE, 1)

    # The link leaves its region; the line keeps coming on every cycle.
    cell.set_links({2: SAFE})
    cell.clock(2)
    seen = count(node.records(), UNSAFE)
    node.wait_count(UNSAFE, seen + 5)

    # The fourth lookup fails: the cycle logs its Warn line and nothing else,
    # although a flag is set.
    cell.detach(4)
    records = node.wait_for(lambda rs: any("panda_link4" in r.text for r in warns(rs)),
                            what="a Warn line about panda_link4")
    first = next(i for i, r in enumerate(records) if "panda_link4" in r.text)
    records = node.wait_for(lambda rs: len(rs) - first >= 5, what="five records after the failure")
    assert all(r.level == "WARN" and "panda_link4" in r.text for r in records[first:])

    # The flag survives the failed cycles.
    cell.set_links({4: SAFE})
    node.wait_for(lambda rs: count(rs[first:], UNSAFE) >= 3, what="unsafe lines again")
    assert node.interrupt() == 0


def test_links_unsafe_together_share_one_line_per_cycle(cell):
    node = cell.start_gated({1: (-1.0, -1.0, -1.0), 2: (0.0, 0.0, 0.0), 5: (-1.0, 0.0, 0.0)})
    node.wait_count(UNSAFE, 1)
    # Both nodes cycle at 10 Hz: over ten clock cycles one line per cycle
    # gives about ten lines, one per latched link would give about thirty.
    cell.clock(1)
    before = count(node.records(), UNSAFE)
    cell.clock(10)
    lines = count(node.records(), UNSAFE) - before
    assert 5 <= lines <= 15, "%d unsafe lines in ten cycles" % lines
    assert node.interrupt() == 0
