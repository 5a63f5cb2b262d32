# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Transforms with non-finite values, or values that no float can hold.

tf2 takes a translation of +-inf (it refuses NaN) and its lookup then returns
NaN; 1e39 is finite as a double but infinite once narrowed to float. Such a
result counts as a failed lookup with a Warn line that names the link, so that
it is never stored: zone_monitor would otherwise miss a link inside its region.
"""
import re

import pytest

from cycling import AUDIT_LINKS, CYCLE_LINES, LINKS, NEGATIVE, NEGATIVE_UNSTORED, POSITIVE, wait_cycles
from harness import Node, binary

INF = float("inf")
NAN = float("nan")
SAFE = (0.0, 0.0, 5.0)
UNSAFE = CYCLE_LINES["zone_monitor"]


def not_finite(n, translation=r".*"):
    """The Warn line for link n; translation is a pattern (printf shows a NaN as nan or -nan)."""
    pattern = re.compile(r"panda_link%d transform is not finite as float: translation \(%s\), rotation \(0, 0, 0, 1\)$"
                         % (n, translation))
    return lambda text: pattern.match(text) is not None


NAN3 = r"-?nan, -?nan, -?nan"


def names(n):
    return lambda text: "panda_link%d" % n in text


# (program, link, value, the Warn line expected, a finite value that mends it)
CASES = [
    # Inside link 2's region (x, y, z <= 1) in any reading, but unusable.
    ("zone_monitor", 2, (-INF, 0.0, 0.333), not_finite(2, NAN3), (-1e6, 0.0, 0.333)),
    ("zone_monitor", 2, (INF, 0.0, 0.333), not_finite(2, NAN3), (-1e6, 0.0, 0.333)),
    ("zone_monitor", 2, (-1e39, 0.0, 0.333), not_finite(2, r"-1e\+39, 0, 0\.333"), (-1e6, 0.0, 0.333)),
    # tf2 refuses NaN: the frame never enters the buffer.
    ("zone_monitor", 2, (NAN, 0.0, 0.333), names(2), (-1e6, 0.0, 0.333)),
    ("link_reporter", 5, (0.0, -INF, 0.0), not_finite(5), LINKS[5]),
    ("link_reporter", 7, (0.0, 0.0, 1e39), not_finite(7, r"0, 0, 1e\+39"), LINKS[7]),
    ("layout_probe", 1, (3.5e38, 0.0, 0.0), not_finite(1, r"3\.5e\+38, 0, 0"), LINKS[1]),
]


@pytest.mark.parametrize("program,n,value,expected,mend", CASES,
                         ids=["%s-link%d-%r" % c[:3] for c in CASES])
def test_nonfinite_transform_is_a_failed_lookup(peer, run, program, n, value, expected, mend):
    links = {m: SAFE if program == "zone_monitor" else xyz for m, xyz in LINKS.items()}
    peer.set_links({**links, n: value})
    node = run([binary(program)])
    records = node.wait_for(lambda rs: sum(1 for r in rs if expected(r.text)) >= 5,
                            what="five Warn lines about panda_link%d" % n)
    first = next(i for i, r in enumerate(records) if expected(r.text))
    # Every cycle since fails at that link: nothing stored, nothing else logged.
    assert all(r.level == "WARN" and r.logger == "ros.cellwork" and expected(r.text) for r in records[first:])

    peer.set("panda_link%d" % n, mend)
    wait_cycles(node, program, 3, start=len(records))
    assert node.interrupt() == 0


def test_cell_audit_keeps_the_last_position_of_a_nonfinite_link(motion_server):
    master, peer = motion_server
    peer.set_links({n: xyz for n, xyz in AUDIT_LINKS.items() if n != 7})
    peer.set("panda_link7", (INF, -0.4, 0.8))
    node = Node(master, [binary("cell_audit")])
    try:
        node.wait_for(lambda rs: sum(1 for r in rs if r.text == NEGATIVE_UNSTORED) >= 3, 120,
                      "three negative verdicts")
        records = node.records()
        assert sum(1 for r in records if not_finite(7, NAN3)(r.text) and r.level == "WARN") >= 3
        verdicts = [r for r in records if r.text.startswith((POSITIVE, NEGATIVE))]
        assert all(r == ("ERROR", "ros.cellwork", NEGATIVE_UNSTORED) for r in verdicts)

        peer.set("panda_link7", AUDIT_LINKS[7])
        assert node.wait_exit(30) == 0
        assert node.records()[-1].text.startswith(POSITIVE)
    finally:
        node.kill()
