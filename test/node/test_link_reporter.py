# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""link_reporter against a real master and real transforms."""
import math
import struct

from harness import binary, index_of

HALF_TURN_Z = (0.0, 0.0, math.sin(math.pi / 4), math.cos(math.pi / 4))

# Link number: (translation, rotation x y z w)
KNOWN_LINKS = {
    1: ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0)),
    2: ((1.0 / 3.0, -2.5, 1e-7), (0.0, 0.0, 0.0, 1.0)),
    3: ((0.1, 0.2, 0.3), HALF_TURN_Z),
    4: ((-0.0825, 0.0, 0.649), (0.5, 0.5, 0.5, 0.5)),
    5: ((123456.7, 0.0001, -1.0), (1.0, 0.0, 0.0, 0.0)),
    6: ((0.088, 0.0, 1.033), (0.0, 1.0, 0.0, 0.0)),
    7: ((0.307, 0.0, 0.59), HALF_TURN_Z),
}


def as_float(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def g(x):
    # The default format of an output stream: %g with six significant digits.
    return "%g" % x


def expected_cycle(links):
    lines = []
    for n in range(1, 8):
        x, y, z = (as_float(v) for v in links[n][0])
        lines.append("panda_link%d Position is  x = %s, y = %s, z = %s" % (n, g(x), g(y), g(z)))
    for n in range(1, 8):
        qx, qy, qz, qw = links[n][1]
        lines.append("panda_link%d Orientation is  w = %s, x = %s, y = %s, z = %s"
                     % (n, g(qw), g(qx), g(qy), g(qz)))
    return lines


def publish(peer, links):
    for n, (t, q) in sorted(links.items()):
        peer.set("panda_link%d" % n, t, q)


def complete_cycles(records):
    return sum(1 for r in records if r.text.startswith("panda_link7 Orientation is "))


def test_complete_cycle_logs_fourteen_exact_lines(peer, run):
    publish(peer, KNOWN_LINKS)
    node = run([binary("link_reporter")])
    records = node.wait_for(lambda rs: complete_cycles(rs) >= 2, what="two complete cycles")

    assert records[0] == ("INFO", "ros.cellwork", "HELLO, WORLD")
    first = index_of(records, expected_cycle(KNOWN_LINKS)[0])
    cycle = records[first:first + 14]
    assert [r.text for r in cycle] == expected_cycle(KNOWN_LINKS)
    assert all(r.level == "INFO" for r in cycle)
    # Cycles follow each other as whole blocks of fourteen.
    second = index_of(records, expected_cycle(KNOWN_LINKS)[0], first + 1)
    assert [r.text for r in records[first + 14:second]] == [] or \
        all(r.level == "WARN" for r in records[first + 14:second])
    assert [r.text for r in records[second:second + 14]] == expected_cycle(KNOWN_LINKS)
    assert not any(r.text.startswith("I heard") for r in records)

    assert node.interrupt() == 0


def test_failed_lookup_drops_the_whole_cycle(peer, run):
    partial = {n: v for n, v in KNOWN_LINKS.items() if n != 4}
    publish(peer, partial)
    node = run([binary("link_reporter")])
    records = node.wait_for(
        lambda rs: sum(1 for r in rs if r.level == "WARN") >= 5, what="five Warn lines")
    warns = [r for r in records if r.level == "WARN"]
    assert all(r.logger == "ros.cellwork" for r in warns)
    assert "panda_link4" in warns[-1].text or "world" in warns[-1].text
    assert [r for r in records if r.level != "WARN"] == [("INFO", "ros.cellwork", "HELLO, WORLD")]

    # Once the link appears, cycles complete.
    publish(peer, {4: KNOWN_LINKS[4]})
    records = node.wait_for(lambda rs: complete_cycles(rs) >= 1, what="a complete cycle")
    first = index_of(records, expected_cycle(KNOWN_LINKS)[0])
    assert [r.text for r in records[first:first + 14]] == expected_cycle(KNOWN_LINKS)

    # A link that leaves the tree: Warn lines only, no partial cycle.
    peer.detach("panda_link4")
    records = node.wait_for(lambda rs: rs[-1].level == "WARN", what="a Warn line after detaching")
    start = len(records) - 1
    records = node.wait_for(
        lambda rs: sum(1 for r in rs[start:] if r.level == "WARN") >= 4, what="more Warn lines")
    assert all(r.level == "WARN" for r in records[start:])
    assert "panda_link4" in records[-1].text

    assert node.interrupt() == 0


def test_detected_humans_are_logged_as_signed_values(peer, run, master):
    publish(peer, KNOWN_LINKS)
    node = run([binary("link_reporter")])
    node.wait_for(lambda rs: complete_cycles(rs) >= 1, what="a complete cycle")

    peer.publish_uint32("/namespace_name/updateDectectedHumans", 3)
    node.wait_count("I heard: [3]", 1)
    peer.publish_uint32("/namespace_name/updateDectectedHumans", 4294967295)
    records = node.wait_count("I heard: [-1]", 1)
    heard = [r for r in records if r.text.startswith("I heard")]
    assert heard == [("INFO", "ros.cellwork", "I heard: [3]"), ("INFO", "ros.cellwork", "I heard: [-1]")]

    assert node.interrupt() == 0
