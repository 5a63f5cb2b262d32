# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Transforms that stop coming, or come with old or future stamps.

A lookup at the latest time returns the last transform in the buffer however
old it is. A result more than 1 s from ROS time counts as a failed lookup: a
Warn line that names the link and the age, the 0.1 s pause, nothing stored
from the cycle (cell_audit keeps that link's last position). Static transforms
never age; under use_sim_time the age is taken on the simulated clock.
"""
import re

import pytest

from cycling import AUDIT_LINKS, LINKS, NEGATIVE, NEGATIVE_UNSTORED, POSITIVE, PROGRAMS, wait_cycles
from harness import Node, binary

OLD_RE = re.compile(r"^(panda_link\d) transform is (\d+\.\d\d) s old \(limit 1 s\)$")
AHEAD_RE = re.compile(r"^(panda_link\d) transform is stamped (\d+\.\d\d) s ahead of ROS time \(limit 1 s\): "
                      r"the clock went back, or the publisher's clock is ahead$")


def faults(records, pattern, link, start=0):
    """The records from `start` on that report `link` with `pattern`, as (record, seconds)."""
    out = []
    for r in records[start:]:
        m = pattern.match(r.text)
        if m and m.group(1) == link:
            out.append((r, float(m.group(2))))
    return out


def wait_faults(node, pattern, link, n, start=0, timeout=30):
    node.wait_for(lambda rs: len(faults(rs, pattern, link, start)) >= n, timeout,
                  "%d x %s reported as %s" % (n, link, pattern.pattern))
    return faults(node.records(), pattern, link, start)


def link(n):
    return "panda_link%d" % n


# (case, program, the fault, whether it is there from the start, the link then reported, its
# pattern, bounds of the reported seconds, the mend)
CASES = [("publisher-stops", program, lambda peer: peer.pause(), False, 1, OLD_RE, (1.0, 30.0),
          lambda peer: peer.resume()) for program in PROGRAMS] + [
    ("link-stops", "link_reporter", lambda peer: peer.drop(link(4)), False, 4, OLD_RE, (1.0, 30.0),
     lambda peer: peer.set(link(4), LINKS[4])),
    # From the start: a buffer that holds newer transforms ignores ones older than its 10 s cache.
    ("stamps-15-s-old", "zone_monitor", lambda peer: peer.set(link(3), LINKS[3], age=15.0), True, 3, OLD_RE,
     (15.0, 16.0), lambda peer: peer.set(link(3), LINKS[3])),
    ("stamps-ahead", "layout_probe", lambda peer: peer.set(link(6), LINKS[6], age=-5.0), False, 6, AHEAD_RE,
     (4.5, 5.0), lambda peer: peer.set(link(6), LINKS[6])),
]


@pytest.mark.parametrize("case,program,fault,from_start,n,pattern,bounds,mend", CASES,
                         ids=["%s-%s" % c[:2] for c in CASES])
def test_old_or_future_transform_fails_the_cycle(peer, run, case, program, fault, from_start, n, pattern, bounds,
                                                 mend):
    peer.set_links(LINKS)
    if from_start:
        fault(peer)
    node = run([binary(program)])
    if not from_start:
        wait_cycles(node, program, 2)
        fault(peer)
    start = len(node.records())
    reported = wait_faults(node, pattern, link(n), 5, start)
    assert all(r.level == "WARN" and r.logger == "ros.cellwork" for r, _ in reported)
    assert all(bounds[0] <= seconds <= bounds[1] for _, seconds in reported), reported
    # From the first such line on, every cycle fails at that link: nothing else is logged.
    records = node.records()
    first = records.index(reported[0][0])
    assert records[first:] == [r for r, _ in faults(records, pattern, link(n), first)]

    mend(peer)
    wait_cycles(node, program, 3, start=len(records))
    assert node.interrupt() == 0


def test_static_transforms_never_age(peer, run):
    # As a state publisher does: fixed joints latched on /tf_static once, with
    # the stamp of its start; link 7 moves and goes out on /tf.
    peer.static("panda_link0", age=100.0)
    for n in range(1, 7):
        peer.static(link(n), LINKS[n], parent="panda_link0", age=100.0)
    peer.set(link(7), LINKS[7], parent="panda_link0")
    node = run([binary("link_reporter")])
    wait_cycles(node, "link_reporter", 3)
    # Links 1 to 6 still resolve when /tf stops; link 7 ends every cycle.
    peer.pause()
    start = len(node.records())
    reported = wait_faults(node, OLD_RE, link(7), 5, start)
    records = node.records()
    first = records.index(reported[0][0])
    assert records[first:] == [r for r, _ in faults(records, OLD_RE, link(7), first)]
    assert node.interrupt() == 0


def test_age_follows_the_simulated_clock(peer, run):
    program = "link_reporter"
    peer.param("/use_sim_time", True)
    peer.clock(1000.0)
    peer.set_links(LINKS)
    node = run([binary(program)])
    # Stamped on the simulated clock, far from the wall clock: current.
    wait_cycles(node, program, 3)

    peer.pause()
    start = len(node.records())
    reported = wait_faults(node, OLD_RE, link(1), 3, start)
    assert all(1.0 <= seconds < 30.0 for _, seconds in reported), reported

    # The simulated clock jumps ahead: so does the age.
    peer.clock(2000.0)
    start = len(node.records())
    reported = wait_faults(node, OLD_RE, link(1), 3, start)
    assert all(990.0 < seconds < 1100.0 for _, seconds in reported), reported

    # The clock goes back (a bag played again from its start): the transforms in
    # the buffer lie ahead of it until fresh ones replace them.
    peer.clock(500.0)
    start = len(node.records())
    reported = wait_faults(node, AHEAD_RE, link(1), 3, start)
    assert all(450.0 < seconds < 600.0 for _, seconds in reported), reported

    peer.resume()
    wait_cycles(node, program, 3, start=len(node.records()))
    assert node.interrupt() == 0


def test_cell_audit_keeps_the_last_position_of_a_link_whose_transform_is_old(motion_server):
    master, peer = motion_server
    peer.set_links({n: xyz for n, xyz in AUDIT_LINKS.items() if n != 7})
    # Link 7 at the goal, but stamped 5 s ago: not where the arm is now.
    peer.set(link(7), AUDIT_LINKS[7], age=5.0)
    node = Node(master, [binary("cell_audit")])
    try:
        node.wait_for(lambda rs: sum(1 for r in rs if r.text == NEGATIVE_UNSTORED) >= 3, 120,
                      "three negative verdicts")
        records = node.records()
        reported = faults(records, OLD_RE, link(7))
        assert len(reported) >= 3 and all(5.0 <= seconds <= 6.0 for _, seconds in reported), reported
        verdicts = [r for r in records if r.text.startswith((POSITIVE, NEGATIVE))]
        assert all(r == ("ERROR", "ros.cellwork", NEGATIVE_UNSTORED) for r in verdicts)

        peer.set(link(7), AUDIT_LINKS[7])
        assert node.wait_exit(30) == 0
        assert node.records()[-1].text.startswith(POSITIVE)
    finally:
        node.kill()
