#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Load of the cycling programs against live transforms of all seven links.

Each program runs beside its own master while the test peer publishes the
seven links at 50 Hz (--tf-rate). After the first complete cycle, the script measures
for the given time: the program's CPU share of one core (utime + stime from
/proc/<pid>/stat over wall time), its CPU time per cycle (cycles counted from
its log lines), the share of its main thread alone (the loop; the other
threads take in /tf and serve roscpp) and its peak resident memory (VmHWM
from /proc/<pid>/status).
Targets: under 1 % of a core and under 30 MB.

The cost of the fault checks (the age and finiteness check of every lookup,
the registration check with the master once a second) is measured in one run
with a build of the same program that times them, <program>_check_cost_test: the
CPU time spent in the checks per second of its life ("checks %core", target
under 0.05 % of a core), and the CPU share of that build with the checks off
(CELLWORK_CHECKS=off) beside the program's own. rosmaster's share, in the
program's run and in the run without checks, shows the other end of the
registration check (rosmaster takes some CPU even when idle).

Usage (after scripts/build.sh; run with /usr/bin/python3):
  bench/node_load.py [--seconds 30] [program ...]
programs: link_reporter zone_monitor layout_probe (default: all three)
"""
import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "test", "node"))

from harness import Master, Node, Peer, binary  # noqa: E402

# Roughly the arm's start pose, all links in safe positions.
LINKS = {1: (0.0, 0.0, 0.333), 2: (0.0, 0.0, 0.333), 3: (0.22, 0.0, 0.56), 4: (0.28, 0.0, 0.5),
         5: (0.5, 0.0, 0.42), 6: (0.5, 0.0, 0.42), 7: (0.59, 0.0, 0.41)}

# Log text that marks one complete cycle of each program. zone_monitor logs
# only once a flag is set, so link 1 is moved to its unsafe region for it.
PROGRAMS = {
    "link_reporter": (lambda text: text.startswith("panda_link7 Orientation is "), {}),
    "zone_monitor": (lambda text: text == " THE ROBOT HAS REACHED IN AN UNSAFE POSITION ",
                     {1: (0.0, 0.0, 0.0)}),
    "layout_probe": (lambda text: text == " TEST CASE SUCCESSFUL. ROBOT FPE HAS 7 JOINTS ", {}),
}

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(path):
    with open(path) as f:
        # Fields after the command name, which is in parentheses and may hold blanks.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM for pid %d" % pid)


CHECK_COST_RE = re.compile(r"^check cost: checks on, over (\d+) ns; transform (\d+) in (\d+) ns, "
                           r"poll (\d+) in (\d+) ns, master (\d+) in (\d+) ns$")


def measure(program, seconds, tf_rate, build=None, env=None):
    is_cycle, overrides = PROGRAMS[program]
    master = Master()
    peer = Peer(master, tf_rate)
    node = None
    try:
        peer.set_links({**LINKS, **overrides})
        node = Node(master, [binary(build or program)], env)

        def cycles():
            return sum(1 for r in node.records() if is_cycle(r.text))

        node.wait_for(lambda rs: any(is_cycle(r.text) for r in rs), 30, "the first complete cycle")
        pid = node.proc.pid
        # The main thread runs the loop; the others take in /tf and serve roscpp.
        whole, main_thread = "/proc/%d/stat" % pid, "/proc/%d/task/%d/stat" % (pid, pid)
        master_stat = "/proc/%d/stat" % master.proc.pid
        cpu0, main0, wall0, cycles0 = cpu_seconds(whole), cpu_seconds(main_thread), time.monotonic(), cycles()
        master0 = cpu_seconds(master_stat)
        time.sleep(seconds)
        cpu1, main1, wall1, cycles1 = cpu_seconds(whole), cpu_seconds(main_thread), time.monotonic(), cycles()
        master1 = cpu_seconds(master_stat)
        hwm = peak_rss_kib(pid)
        status = node.interrupt()
        cost = [CHECK_COST_RE.match(line) for line in node.lines]
        cost = next((m for m in cost if m), None)
    finally:
        if node is not None:
            node.kill()
        peer.stop()
        master.stop()

    cpu, wall, n = cpu1 - cpu0, wall1 - wall0, cycles1 - cycles0
    return {
        "program": program,
        "seconds": wall,
        "cycles": n,
        "rate_hz": n / wall,
        "cpu_share_pct": 100.0 * cpu / wall,
        "main_share_pct": 100.0 * (main1 - main0) / wall,
        "cpu_per_cycle_ms": 1000.0 * cpu / n if n else float("nan"),
        "peak_rss_mib": hwm / 1024.0,
        "exit": status,
        "master_share_pct": 100.0 * (master1 - master0) / wall,
        # CPU in the checks per wall time, over the process's life (from its first check to its exit).
        "checks_share_pct": (100.0 * sum(int(cost.group(i)) for i in (3, 5, 7)) / int(cost.group(1))
                             if cost else float("nan")),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("programs", nargs="*", help="programs to measure (default: all three)")
    parser.add_argument("--seconds", type=float, default=30.0, help="measuring time per program")
    parser.add_argument("--tf-rate", type=float, default=50.0, help="Hz at which the seven links are published")
    args = parser.parse_args()
    programs = args.programs or ["link_reporter", "zone_monitor", "layout_probe"]
    unknown = [p for p in programs if p not in PROGRAMS]
    if unknown:
        parser.error("unknown program(s) %s; choose from %s" % (", ".join(unknown), ", ".join(sorted(PROGRAMS))))

    print("%-14s %8s %7s %8s %10s %11s %14s %10s %5s %13s %17s %14s %18s"
          % ("program", "time s", "cycles", "rate Hz", "CPU %core", "main %core", "CPU/cycle ms",
             "peak MiB", "exit", "checks %core", "w/o checks %core", "master %core", "master w/o %core"))
    for program in programs:
        r = measure(program, args.seconds, args.tf_rate)
        timed = measure(program, args.seconds, args.tf_rate, build=program + "_check_cost_test")
        off = measure(program, args.seconds, args.tf_rate, build=program + "_check_cost_test",
                      env={"CELLWORK_CHECKS": "off"})
        print("%-14s %8.1f %7d %8.2f %10.3f %11.3f %14.3f %10.1f %5d %13.4f %17.3f %14.3f %18.3f"
              % (r["program"], r["seconds"], r["cycles"], r["rate_hz"], r["cpu_share_pct"],
                 r["main_share_pct"], r["cpu_per_cycle_ms"], r["peak_rss_mib"], r["exit"],
                 timed["checks_share_pct"], off["cpu_share_pct"], r["master_share_pct"],
                 off["master_share_pct"]), flush=True)


if __name__ == "__main__":
    main()
