# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""layout_probe against a real master and real transforms."""
from harness import binary

GREETING = ("INFO", "ros.cellwork", "Welcome to Test Code")
SIZE_LINE = ("INFO", "ros.cellwork", "SIZE IS NOT 5 but was 7")
JOINTS_PASS = ("INFO", "ros.cellwork", " TEST CASE SUCCESSFUL. ROBOT FPE HAS 7 JOINTS ")
LINKS = {n: (0.1 * n, -0.05 * n, 0.3 + 0.1 * n) for n in range(1, 8)}


def passes(records):
    return sum(1 for r in records if r == JOINTS_PASS)


def test_size_line_once_then_checks_only_on_complete_cycles(peer, run):
    # Six of the seven links: every cycle fails at the seventh lookup.
    peer.set_links({n: xyz for n, xyz in LINKS.items() if n != 7})
    node = run([binary("layout_probe")])
    records = node.wait_for(lambda rs: sum(1 for r in rs if "panda_link7" in r.text) >= 3,
                            what="three Warn lines about panda_link7")
    assert records[:2] == [GREETING, SIZE_LINE]
    assert all(r.level == "WARN" for r in records[2:])

    peer.set_links({7: LINKS[7]})
    records = node.wait_for(lambda rs: passes(rs) >= 5, what="five pass lines")
    first = records.index(JOINTS_PASS)
    assert all(r.level == "WARN" for r in records[2:first])
    # Each complete cycle logs the pass line and nothing else.
    assert records[first:] == [JOINTS_PASS] * (len(records) - first)
    assert [r for r in records if r.text.startswith("SIZE IS")] == [SIZE_LINE]
    assert node.interrupt() == 0


def test_failed_seventh_lookup_runs_no_check(peer, run):
    peer.set_links(LINKS)
    node = run([binary("layout_probe")])
    node.wait_for(lambda rs: passes(rs) >= 2, what="two pass lines")

    peer.detach("panda_link7")
    records = node.wait_for(lambda rs: rs[-1].level == "WARN", what="a Warn line after detaching")
    start = len(records) - 1
    records = node.wait_for(lambda rs: len(rs) - start >= 5, what="five records after the failure")
    assert all(r.level == "WARN" and "panda_link7" in r.text for r in records[start:])

    peer.set_links({7: LINKS[7]})
    records = node.wait_for(lambda rs: passes(rs[start:]) >= 3, what="pass lines again")
    assert not [r for r in records if r.level in ("ERROR", "FATAL")]
    assert node.interrupt() == 0
