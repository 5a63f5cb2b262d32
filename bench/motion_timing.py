#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Time of the motion programs, side by side on each platform: the simulated
cell's stand-in move_group and, where MoveIt is installed and the package built
against it (.build/ws_moveit, as the MoveIt lane of scripts/run_tests.sh leaves
it), real move_group on the package's own MoveIt configuration and on the Panda
MoveIt demo (where that is installed).

Per column, on a fresh cell (master and cell) per run: cell_audit from its
start to its verdict line; the motion's own duration (the executed
trajectory's, from move()'s result on the move_group action); the rest beyond
the 3.0 s pause and the motion (target on the simulated cell: under 300 ms).
Then plan_benchmark_test: connecting to "panda_arm" (the MoveGroupInterface
constructor) and the mean plan() call to the goal, with the planner's own
planning time as the plan reports it (on MoveIt, OMPL's). Target of plan() on
the simulated cell: under 20 ms.

Usage (after scripts/build.sh; for MoveIt also scripts/run_tests.sh or its lane):
  /usr/bin/python3 bench/motion_timing.py [--runs 5] [--plans 20] [--column sim|moveit|panda ...]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "test", "node"))

from harness import ROS_PYTHON, WALL_TIME_FORMAT, Master, Node, binary, wait_until  # noqa: E402
import platforms  # noqa: E402

PAUSE = 3.0
VERDICT = " ROBOT MOVED TO INTENDED POSITION. x/y deviations are "
WATCHER = "/cellwork_bench_results"
WORKSPACES = {platforms.SIM: ".build/ws", platforms.MOVEIT: ".build/ws_moveit"}
PANDA = "moveit_resources_panda_moveit_config"
# Column: (platform, MoveIt configuration, heading).
COLUMNS = {
    "sim": (platforms.SIM, None, "stand-in"),
    "moveit": (platforms.MOVEIT, platforms.MoveItPlatform.OWN, "MoveIt, own"),
    "panda": (platforms.MOVEIT, PANDA, "MoveIt, Panda"),
}
# The move_group action's result type and where it keeps the executed trajectory.
RESULTS = {
    platforms.SIM: ("cellwork.msg", "MoveToPoseActionResult", "trajectory"),
    platforms.MOVEIT: ("moveit_msgs.msg", "MoveGroupActionResult", "planned_trajectory.joint_trajectory"),
}


def watch_results(name):
    """Prints the duration of the trajectory in each move_group action result."""
    import importlib

    import rospy
    module, type_name, field = RESULTS[name]
    result_type = getattr(importlib.import_module(module), type_name)

    def on_result(msg):
        trajectory = msg.result
        for part in field.split("."):
            trajectory = getattr(trajectory, part)
        duration = trajectory.points[-1].time_from_start.to_sec() if trajectory.points else 0.0
        print("motion %.6f" % duration, flush=True)

    rospy.init_node(WATCHER.lstrip("/"), disable_signals=True)
    rospy.Subscriber("/move_group/result", result_type, on_result, queue_size=10)
    rospy.spin()


def audit_run(platform):
    master = Master()
    cell = watcher = None
    try:
        with tempfile.TemporaryDirectory() as tmp:
            cell = platform.start_cell(master, "default", Path(tmp))
        watcher = Node(master, [ROS_PYTHON, os.path.abspath(__file__), "--watch-results", platform.name])
        wait_until(lambda: platforms.subscribed(master, WATCHER, "/move_group/result"), 30, "the result watcher")
        started = time.time()
        audit = Node(master, [binary("cell_audit")], env={"ROSCONSOLE_FORMAT": WALL_TIME_FORMAT})
        status = audit.wait_exit(180)
        verdict = [t for t, r in audit.stamped() if r.text.startswith(VERDICT)]
        wait_until(lambda: any(line.startswith("motion ") for line in watcher.lines), 10, "move()'s result")
        motion = float([line for line in watcher.lines if line.startswith("motion ")][-1].split()[1])
        if status != 0 or not verdict:
            raise RuntimeError("run failed (status %s):\n%s" % (status, audit.output()))
        total = verdict[0] - started
        return {"total": total, "motion": motion, "beyond": total - PAUSE - motion}
    finally:
        if watcher is not None:
            watcher.kill()
        if cell is not None:
            cell.stop()
        master.stop()


def plan_timing(platform, calls):
    master = Master()
    cell = None
    try:
        with tempfile.TemporaryDirectory() as tmp:
            cell = platform.start_cell(master, "default", Path(tmp))
        probe = Node(master, [binary("plan_benchmark_test"), str(calls)])
        if probe.wait_exit(180) != 0:
            raise RuntimeError(probe.output())
        values = {}
        for line in probe.lines:
            key, _, rest = line.partition(" ")
            values[key] = rest.split()
        plan = values["plan_ms"]
        return {"connect": float(values["connect_s"][0]), "plan_mean": float(plan[1]) / 1e3,
                "plan_max": float(plan[3]) / 1e3, "planner_mean": float(plan[5]) / 1e3}
    finally:
        if cell is not None:
            cell.stop()
        master.stop()


def measure(runs, calls):
    """One platform, in this process's environment: progress on stderr, figures as JSON on stdout."""
    platform = platforms.current()
    result = {"runs": []}
    for i in range(runs):
        run = audit_run(platform)
        result["runs"].append(run)
        print("%s run %d: verdict after %.3f s, motion %.3f s, beyond pause and motion %.1f ms"
              % (platform.name, i + 1, run["total"], run["motion"], run["beyond"] * 1e3), file=sys.stderr, flush=True)
    result.update(plan_timing(platform, calls))
    print(json.dumps(result))


def moveit_setup():
    found = subprocess.run(["bash", os.path.join(REPO, "scripts", "moveit_setup.sh")], capture_output=True, text=True)
    return found.stdout.strip(), found.returncode == 0


def measure_in_workspace(column, runs, calls):
    """Runs measure() for one column with its platform's workspace (and MoveIt) sourced."""
    name, config, _ = COLUMNS[column]
    devel = os.path.join(REPO, WORKSPACES[name], "devel")
    if not os.path.exists(os.path.join(devel, "lib", "cellwork", "plan_benchmark_test")):
        return None, "%s is not built" % WORKSPACES[name]
    sources = []
    label = "simulated cell"
    if name == platforms.MOVEIT:
        setup, found = moveit_setup()
        if not found:
            return None, setup
        sources.append(setup)
        label = "MoveIt (%s), %s" % (setup, "config/moveit" if config == platforms.MoveItPlatform.OWN else config)
    sources.append(os.path.join(devel, "setup.bash"))
    script = "set +u; " + "; ".join('source "%s"' % s for s in sources) + '; exec "$@"'
    env = dict(os.environ, CELLWORK_PLATFORM=name, CELLWORK_DEVEL=devel)
    if config is not None:
        env["CELLWORK_MOVEIT_CONFIG"] = config
        if config != platforms.MoveItPlatform.OWN:
            found = subprocess.run(["bash", "-c", 'set +u; source "%s"; rospack find "%s"' % (sources[0], config)],
                                   capture_output=True)
            if found.returncode != 0:
                return None, "%s is not installed" % config
    done = subprocess.run(["bash", "-c", script, "bash", ROS_PYTHON, os.path.abspath(__file__), "--measure",
                           "--runs", str(runs), "--plans", str(calls)], env=env, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError("%s: measuring failed" % label)
    return json.loads(done.stdout.strip().splitlines()[-1]), label


def table(results):
    names = list(results)
    rows = [
        ("cell_audit start to verdict, s", lambda r: "%.3f" % statistics.mean(x["total"] for x in r["runs"])),
        ("  the motion's own duration, s", lambda r: "%.3f" % statistics.mean(x["motion"] for x in r["runs"])),
        ("  beyond pause and motion, ms (mean)",
         lambda r: "%.1f" % (statistics.mean(x["beyond"] for x in r["runs"]) * 1e3)),
        ("  beyond pause and motion, ms (max)", lambda r: "%.1f" % (max(x["beyond"] for x in r["runs"]) * 1e3)),
        ("connecting to panda_arm, ms", lambda r: "%.1f" % (r["connect"] * 1e3)),
        ("one plan() call, ms (mean)", lambda r: "%.2f" % (r["plan_mean"] * 1e3)),
        ("  of it the planner's own time, ms", lambda r: "%.2f" % (r["planner_mean"] * 1e3)),
        ("one plan() call, ms (max)", lambda r: "%.2f" % (r["plan_max"] * 1e3)),
    ]
    print("%-38s" % "" + "".join("%16s" % COLUMNS[n][2] for n in names))
    for label, cell in rows:
        print("%-38s" % label + "".join("%16s" % cell(results[n]) for n in names))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="cell_audit runs per platform, each on a fresh cell")
    parser.add_argument("--plans", type=int, default=20, help="plan() calls to average")
    parser.add_argument("--column", action="append", choices=list(COLUMNS),
                        help="measure only this column (repeatable; default: every one that is built): the "
                             "stand-in move_group, real move_group on config/moveit, or on the Panda MoveIt demo")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--watch-results", metavar="PLATFORM", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.watch_results:
        return watch_results(args.watch_results)
    if args.measure:
        return measure(args.runs, args.plans)

    results = {}
    for name in args.column or list(COLUMNS):
        figures, label = measure_in_workspace(name, args.runs, args.plans)
        if figures is None:
            print("%s: not measured: %s" % (name, label), flush=True)
            continue
        print("%s: %s" % (name, label), flush=True)
        results[name] = figures
    if results:
        print("%d cell_audit runs and %d plan() calls per column:" % (args.runs, args.plans))
        table(results)


if __name__ == "__main__":
    main()
