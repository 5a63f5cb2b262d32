#!/usr/bin/env python3
"""Time of the motion programs on the simulated cell.

For each run a fresh cell (master, sim_cell.launch) is started and cell_audit
is run to its verdict. Printed per run: the time from starting cell_audit to
its verdict line, the motion's own duration (the planning server's "Planned a
T s motion" line for the executed goal) and the rest beyond the 3.0 s pause
and the motion (target: under 300 ms). Then the mean time of one plan() call
through the client (target: under 20 ms).

Usage (after scripts/build.sh and sourcing .build/ws/devel/setup.bash):
  /usr/bin/python3 bench/motion_timing.py [--runs 5] [--plans 50]
"""
import argparse
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "test", "node"))

from harness import Master, Node, binary  # noqa: E402
from simcell import launch_cell, stop_cell  # noqa: E402

PAUSE = 3.0
VERDICT = " ROBOT MOVED TO INTENDED POSITION. x/y deviations are "
PLANNED = re.compile(r"Planned a ([0-9.]+) s motion")
WALLTIME_FORMAT = "${walltime} ${severity} ${logger}: ${message}"


def stamped(node, logger):
    """(wall time, text) of the records of one logger; the format puts the time first."""
    out = []
    for line in node.lines:
        parts = line.split(" ", 1)
        if len(parts) == 2:
            try:
                stamp = float(parts[0])
            except ValueError:
                continue
            rest = parts[1].lstrip().split(" ", 2)
            if len(rest) == 3 and rest[1] == logger + ":":
                out.append((stamp, rest[2]))
    return out


def one_run():
    master = Master()
    cell = None
    try:
        cell = launch_cell(master)
        # The cell's own lines carry wall times only when its format does; it is
        # started with the harness format, so take the motion time from its text.
        started = time.time()
        audit = Node(master, [binary("cell_audit")], env={"ROSCONSOLE_FORMAT": WALLTIME_FORMAT})
        status = audit.wait_exit(120)
        verdict = [s for s, text in stamped(audit, "ros.cellwork") if text.startswith(VERDICT)]
        motions = [float(m.group(1)) for r in cell.records("ros.cellwork.move_group")
                   for m in [PLANNED.search(r.text)] if m]
        if status != 0 or not verdict or not motions:
            raise RuntimeError("run failed (status %s):\n%s" % (status, audit.output()))
        total = verdict[0] - started
        motion = motions[-1]  # the plan that move() executed
        return total, motion, total - PAUSE - motion
    finally:
        if cell is not None:
            stop_cell(cell)
        master.stop()


def plan_time(calls):
    master = Master()
    cell = None
    try:
        cell = launch_cell(master)
        probe = Node(master, [binary("planning_client_test_probe"), "bench", str(calls)])
        if probe.wait_exit(120) != 0:
            raise RuntimeError(probe.output())
        line = [line for line in probe.lines if line.startswith("plan_mean_ms")][0].split()
        return float(line[1]), float(line[3])
    finally:
        if cell is not None:
            stop_cell(cell)
        master.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="cell_audit runs, each on a fresh cell")
    parser.add_argument("--plans", type=int, default=50, help="plan() calls to average")
    args = parser.parse_args()

    print("%4s %12s %10s %16s" % ("run", "verdict s", "motion s", "beyond pause+motion ms"))
    rests = []
    for i in range(args.runs):
        total, motion, rest = one_run()
        rests.append(rest)
        print("%4d %12.3f %10.3f %16.1f" % (i + 1, total, motion, rest * 1e3), flush=True)
    print("beyond pause and motion: mean %.1f ms, max %.1f ms (target < 300 ms)"
          % (statistics.mean(rests) * 1e3, max(rests) * 1e3))
    client, server = plan_time(args.plans)
    print("plan() through the client: mean %.2f ms over %d calls, of it %.2f ms planning in the server"
          " (target < 20 ms)" % (client, args.plans, server))


if __name__ == "__main__":
    main()
