# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The cycling programs (link_reporter, zone_monitor, layout_probe) for the fault tests:
one log line per program that marks a complete cycle, and a wait for them; the
Warn lines of a failed lookup; and cell_audit's verdict lines.
"""
import re

LINKS = {n: (0.1 * n, 0.0, 0.3) for n in range(1, 8)}
# Link 2 inside its region, so that zone_monitor logs every complete cycle.
LINKS[2] = (0.0, 0.0, 0.333)
CYCLE_LINES = {
    "link_reporter": "panda_link7 Orientation is  w = 1, x = 0, y = 0, z = 0",
    "zone_monitor": " THE ROBOT HAS REACHED IN AN UNSAFE POSITION ",
    "layout_probe": " TEST CASE SUCCESSFUL. ROBOT FPE HAS 7 JOINTS ",
}
NODE_NAMES = {"link_reporter": "/ROSNODE1", "zone_monitor": "/ZoneMonitor", "layout_probe": "/TestNode"}
PROGRAMS = sorted(CYCLE_LINES)


def cycles(node, program, start=0):
    return sum(1 for r in node.records()[start:] if r.text == CYCLE_LINES[program])


def wait_cycles(node, program, n, start=0, timeout=30):
    """Waits for n complete cycles among the records from `start` on."""
    return node.wait_for(lambda rs: sum(1 for r in rs[start:] if r.text == CYCLE_LINES[program]) >= n,
                         timeout, "%d complete cycles of %s" % (n, program))


OLD_RE = re.compile(r"^(panda_link\d) transform is (\d+\.\d\d) s old \(limit 1 s\)$")
NAN3 = r"-?nan, -?nan, -?nan"


def not_finite_re(n, translation=r".*"):
    """The Warn line for link n; translation is a pattern (printf shows a NaN as nan or -nan)."""
    return re.compile(r"^(panda_link%d) transform is not finite as float: translation \(%s\), rotation \(0, 0, 0, 1\)$"
                      % (n, translation))


# cell_audit: link 7 where the motion puts it, under the goal (0.4, -0.4, 0.9) of the flange.
AUDIT_LINKS = {**LINKS, 7: (0.4, -0.4, 0.8)}
POSITIVE = " ROBOT MOVED TO INTENDED POSITION. x/y deviations are "
NEGATIVE = "ROBOT DID NOT MOVE TO INTENDED POSITION. x/y deviations are "
# Link 7 never stored: still at the scenario's (0, 0, 0).
NEGATIVE_UNSTORED = NEGATIVE + "0.4/0.4"
