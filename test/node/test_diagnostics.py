# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The cycling programs' health on /diagnostics, in the faults they handle.

Each program publishes one status a second, named "<node>: <program>" with
hardware id "cellwork/<node>": OK while its cycles complete, WARN when a
period dropped cycles, ERROR when none completed for a second (and
zone_monitor from its latch on), with the last failed lookup's link and
reason. Their log lines stay what they were.
"""
import os
import re
import shlex
import xmlrpc.client

import pytest

from cycling import CYCLE_LINES, LINKS, NODE_NAMES, PROGRAMS
from harness import REPO, Peer, binary, wait_until
from simcell import Recorder

DIAGNOSTICS = ("/diagnostics", "diagnostic_msgs/DiagnosticArray")
OK, WARN, ERROR, STALE = 0, 1, 2, 3
INF = float("inf")
SAFE = (0.0, 0.0, 5.0)


class Health:
    """The statuses of one program as a recorder on /diagnostics receives them."""

    def __init__(self, master, program):
        self.program = program
        self.name = "%s: %s" % (NODE_NAMES[program][1:], program)
        self.recorder = Recorder(master, DIAGNOSTICS)

    def statuses(self):
        out = []
        for array in self.recorder.messages(DIAGNOSTICS):
            for status in array["status"]:
                if status["name"] == self.name:
                    status["values"] = {kv["key"]: kv["value"] for kv in status["values"]}
                    out.append(status)
        return out

    def wait(self, predicate, what, start=0, timeout=30):
        """Waits for a status from the start-th on that satisfies predicate; returns it."""
        found = []

        def seen():
            found[:] = [s for s in self.statuses()[start:] if predicate(s)]
            return bool(found)
        wait_until(seen, timeout, "a %s status that %s; last: %r" % (self.program, what, self.statuses()[-1:]))
        return found[0]

    def stop(self):
        self.recorder.stop()


@pytest.fixture
def health(master):
    started = []

    def start(program):
        started.append(Health(master, program))
        return started[-1]

    yield start
    for h in started:
        h.stop()


def failed(link, reason):
    def match(s):
        return (s["level"] == ERROR and s["values"]["Cycles completed"] == "0"
                and "no complete cycle for" in s["message"] and s["values"]["Last failed lookup"] == link
                and s["values"]["Last failure"].startswith(reason))
    return match


def cycling(s):
    return (s["level"] == OK and s["message"] == "cycling" and int(s["values"]["Cycles completed"]) >= 5
            and s["values"]["Cycles dropped"] == "0")


def no_diagnostics_lines(node):
    return not any("diagnostic" in line.lower() for line in node.lines)


@pytest.mark.parametrize("program", PROGRAMS)
def test_a_cycling_program_reports_ok_with_its_identity(peer, run, health, program):
    peer.set_links({n: SAFE if program == "zone_monitor" else xyz for n, xyz in LINKS.items()})
    node = run([binary(program)])
    h = health(program)
    status = h.wait(lambda s: cycling(s) and s["values"]["Master check"] == "known to the master",
                    "is OK with the master check done")
    assert status["hardware_id"] == "cellwork" + NODE_NAMES[program]
    assert float(status["values"]["Newest transform age"].split()[0]) < 1.0
    assert float(status["values"]["Seconds since a complete cycle"]) < 1.0
    assert node.interrupt() == 0
    assert no_diagnostics_lines(node)


# (case, program, the fault, the failed lookup's link and reason, the mend)
FAULTS = [
    ("missing", "link_reporter", lambda peer: peer.detach("panda_link4"), "panda_link4", "missing",
     lambda peer: peer.set("panda_link4", LINKS[4])),
    ("stale", "layout_probe", lambda peer: peer.pause(), "panda_link1", "stale by ",
     lambda peer: peer.resume()),
    # 2.5 s ahead, well past the limit of 1 s: the mend shows once the clock has passed that stamp.
    ("ahead", "link_reporter", lambda peer: peer.set("panda_link6", LINKS[6], age=-2.5), "panda_link6",
     "ahead by 2.", lambda peer: peer.set("panda_link6", LINKS[6])),
    ("not-finite", "zone_monitor", lambda peer: peer.set("panda_link5", (0.0, INF, 0.0)), "panda_link5",
     "not finite", lambda peer: peer.set("panda_link5", SAFE)),
]


@pytest.mark.parametrize("case,program,fault,link,reason,mend", FAULTS, ids=[f[0] for f in FAULTS])
def test_failed_lookups_turn_the_status_to_error_and_back(peer, run, health, case, program, fault, link, reason,
                                                          mend):
    peer.set_links({n: SAFE if program == "zone_monitor" else xyz for n, xyz in LINKS.items()})
    node = run([binary(program)])
    h = health(program)
    h.wait(cycling, "is OK")
    records = len(node.records())
    fault(peer)
    status = h.wait(failed(link, reason), "names %s %s" % (link, reason), start=len(h.statuses()))
    assert int(status["values"]["Cycles dropped"]) >= 5
    # The Warn line the program logs for that lookup, word for word.
    assert status["values"]["Last failure text"] in {r.text for r in node.records()[records:] if r.level == "WARN"}

    mend(peer)
    status = h.wait(cycling, "is OK again", start=len(h.statuses()))
    # The last failure stays on show after the mend.
    assert status["values"]["Last failed lookup"] == link
    assert node.interrupt() == 0
    assert no_diagnostics_lines(node)


def test_a_period_with_dropped_and_complete_cycles_is_a_warning(master, run, health):
    # Published every 1.25 s, the links go stale for a quarter of each period: some cycles drop, most complete.
    slow = Peer(master, 0.8)
    try:
        slow.set_links(LINKS)
        node = run([binary("layout_probe")])
        h = health("layout_probe")
        # (The first cycles may drop on links not yet received.)
        status = h.wait(lambda s: s["level"] == WARN and int(s["values"]["Cycles completed"]) > 0
                        and int(s["values"]["Cycles dropped"]) > 0 and s["values"]["Last failure"] != "missing",
                        "has dropped and complete cycles")
        assert status["message"] == "%s cycles dropped" % status["values"]["Cycles dropped"]
        assert status["values"]["Last failure"].startswith("stale by 1.")
        assert node.interrupt() == 0
    finally:
        slow.stop()


def test_zone_monitor_is_an_error_from_its_latch_on(peer, run, health):
    peer.set_links({n: SAFE for n in LINKS})
    node = run([binary("zone_monitor")])
    h = health("zone_monitor")
    h.wait(lambda s: cycling(s) and s["values"]["Unsafe latch"] == "clear", "is OK with the latch clear")

    # Link 2 inside its region, then out of it again: the latch holds for the life of the process.
    peer.set("panda_link2", (0.5, 0.5, 0.5))
    node.wait_count(CYCLE_LINES["zone_monitor"], 3)
    peer.set("panda_link2", SAFE)
    start = len(h.statuses())
    latched = [h.wait(lambda s: s["level"] == ERROR, "is an error", start=start + i) for i in range(2)]
    for status in latched:
        assert status["message"] == "unsafe position, first of panda_link2"
        assert status["values"]["Unsafe latch"] == "latched by panda_link2"
        assert int(status["values"]["Cycles completed"]) >= 5 and status["values"]["Cycles dropped"] == "0"
    assert node.interrupt() == 0
    assert no_diagnostics_lines(node)


def test_link_reporter_reports_the_detected_humans(peer, run, health):
    peer.set_links(LINKS)
    node = run([binary("link_reporter")])
    h = health("link_reporter")
    h.wait(lambda s: cycling(s) and s["values"]["Humans message age"] == "none received", "has no humans message")
    peer.publish_uint32("/namespace_name/updateDectectedHumans", 4294967295)
    status = h.wait(lambda s: s["values"]["Detected humans"] == "-1", "counts the humans as the model stores them",
                    start=len(h.statuses()))
    assert float(status["values"]["Humans message age"].split()[0]) < 2.0
    assert status["level"] == OK
    assert node.interrupt() == 0


def test_a_master_that_stops_answering_shows_in_the_master_check(master, peer, run, health):
    peer.set_links(LINKS)
    node = run([binary("layout_probe")])
    h = health("layout_probe")
    h.wait(lambda s: s["values"]["Master check"] == "known to the master", "has the master check done")
    master.pause()
    try:
        waiting = h.wait(lambda s: s["values"]["Master check"].startswith("waiting "),
                         "waits for the master's answer", start=len(h.statuses()))
    finally:
        master.resume()
    # The statuses kept coming, and the cycles completing, while the master hung.
    assert waiting["level"] == OK
    h.wait(lambda s: s["values"]["Master check"] == "known to the master", "has the master back",
           start=len(h.statuses()))
    assert node.interrupt() == 0


def test_an_unreachable_master_is_a_warning_until_the_program_ends(master, peer, run, health):
    peer.set_links(LINKS)
    node = run([binary("layout_probe")])
    h = health("layout_probe")
    h.wait(lambda s: cycling(s) and s["values"]["Master check"] == "known to the master", "is OK")
    master.kill()
    # The statuses still reach the recorder, which is connected to the program itself.
    status = h.wait(lambda s: s["values"]["Master check"].startswith("master unreachable for "),
                    "finds the master unreachable", start=len(h.statuses()))
    assert status["level"] == WARN
    assert status["message"] == status["values"]["Master check"]
    assert node.wait_exit(20) == 1


AGGREGATED = "/Cell monitors/"
EXPECTED = ["ROSNODE1: link_reporter", "ZoneMonitor: zone_monitor", "TestNode: layout_probe"]


def rosdiagnostic_command():
    """The command doc/diagnostics.md gives to print the aggregated health, as argv."""
    doc = open(os.path.join(REPO, "doc", "diagnostics.md")).read()
    lines = [line.strip() for line in doc.splitlines() if "rosdiagnostic" in line and "python3 -c" in line]
    assert len(lines) == 1, lines
    return shlex.split(lines[0])


def latest_aggregate(recorder, predicate):
    for array in reversed(recorder.messages(("/diagnostics_agg",))):
        items = {s["name"]: s for s in array["status"]}
        if predicate(items):
            return items
    return None


def test_the_aggregator_of_a_programs_launch_expects_that_program_only(master, peer, run):
    peer.set_links(LINKS)
    launch = run(["roslaunch", "cellwork", "layout_probe.launch", "diagnostics:=true"])
    # The recorder connects once the aggregator publishes.
    wait_until(lambda: any("process[diagnostic_aggregator" in line for line in launch.lines), 60,
               "roslaunch to start the aggregator")
    recorder = Recorder(master, ("/diagnostics_agg", "diagnostic_msgs/DiagnosticArray"))
    try:
        def latest(predicate):
            return latest_aggregate(recorder, predicate)

        def probe_ok(items):
            item = items.get(AGGREGATED + "TestNode: layout_probe")
            return item is not None and item["level"] == OK
        wait_until(lambda: latest(probe_ok), 30, "layout_probe's status under /Cell monitors")
        items = latest(probe_ok)
        assert items[AGGREGATED + "TestNode: layout_probe"]["hardware_id"] == "cellwork/TestNode"
        # The two programs this launch did not start are not expected: not shown, the group OK.
        assert [name for name in EXPECTED[:2] if AGGREGATED + name in items] == []
        assert items["/Cell monitors"]["level"] == OK

        # The documented command prints the program with its level, and no other.
        printed = run(rosdiagnostic_command())
        assert printed.wait_exit(60) == 0, printed.output()
        assert any(line.startswith("[ ") and " ] %sTestNode: layout_probe - " % AGGREGATED in line
                   for line in printed.lines), printed.output()
        assert not any(name in line for name in EXPECTED[:2] for line in printed.lines), printed.output()

        # A program that ended: stale once its statuses stop.
        api = xmlrpc.client.ServerProxy(master.uri)
        code, message, uri = api.lookupNode("/cellwork_test", "/TestNode")
        assert code == 1, message
        xmlrpc.client.ServerProxy(uri).shutdown("/cellwork_test", "stopped by the test")
        wait_until(lambda: any(re.match(r"^\[TestNode-\d+\] process has finished cleanly$", line)
                               for line in launch.lines), 30, "layout_probe to end")
        wait_until(lambda: latest(lambda items: items[AGGREGATED + "TestNode: layout_probe"]["level"] == STALE), 30,
                   "layout_probe's status to turn stale")
    finally:
        recorder.stop()
    assert launch.interrupt(30) == 0


def test_the_aggregator_shows_an_expected_program_that_never_started_as_missing(master, peer, run):
    # diagnostics.launch on its own expects all three; only layout_probe runs.
    peer.set_links(LINKS)
    aggregator = run(["roslaunch", "cellwork", "diagnostics.launch"])
    wait_until(lambda: any("process[diagnostic_aggregator" in line for line in aggregator.lines), 60,
               "roslaunch to start the aggregator")
    # After the first roslaunch has set the master's run_id, which the second checks.
    probe = run(["roslaunch", "cellwork", "layout_probe.launch"])
    recorder = Recorder(master, ("/diagnostics_agg", "diagnostic_msgs/DiagnosticArray"))
    try:
        def probe_ok(items):
            item = items.get(AGGREGATED + "TestNode: layout_probe")
            return item is not None and item["level"] == OK
        wait_until(lambda: latest_aggregate(recorder, probe_ok), 30, "layout_probe's status under /Cell monitors")
        items = latest_aggregate(recorder, probe_ok)
        for name in EXPECTED[:2]:
            assert (items[AGGREGATED + name]["level"], items[AGGREGATED + name]["message"]) == (STALE, "Missing")
        assert items["/Cell monitors"]["level"] == ERROR

        printed = run(rosdiagnostic_command())
        assert printed.wait_exit(60) == 0, printed.output()
        for name in EXPECTED[:2]:
            assert "[ STALE ] %s%s - Missing" % (AGGREGATED, name) in printed.lines, printed.output()
    finally:
        recorder.stop()
    assert probe.interrupt(30) == 0
    assert aggregator.interrupt(30) == 0
