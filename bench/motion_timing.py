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
the 3.0 s pause and the motion (target on the simulated cell: at most 250 ms).
Beside it, on a cell of its own in the same run, motion_peer_test: the same
motion as MoveIt's tutorials write it (MoveGroupInterface("panda_arm"),
setPoseTarget, plan, move), from its start to its line after move(), less its
motion's duration (target on MoveIt: cell_audit at most 1.05 times the peer).
Then plan_benchmark_test: connecting to "panda_arm" (the MoveGroupInterface
constructor) and the mean plan() call to the goal, with the planner's own
planning time as the plan reports it (on MoveIt, OMPL's). Target of plan() on
the simulated cell: under 20 ms. Last, the time from stopping (SIGSTOP) or
killing (SIGKILL) move_group half a second into pose_mover's motion to
pose_mover's Error line about it (a slow cell, one fresh per fault and run).

Usage (after scripts/build.sh; for MoveIt also scripts/run_tests.sh or its lane):
  /usr/bin/python3 bench/motion_timing.py [--runs 5] [--plans 20] [--faults 3] [--column sim|moveit|panda ...]
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import xmlrpc.client
from pathlib import Path

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "test", "node"))

from harness import ROS_PYTHON, WALL_TIME_FORMAT, Master, Node, binary, wait_until  # noqa: E402
import platforms  # noqa: E402
import workspace  # noqa: E402

PAUSE = 3.0
VERDICT = " ROBOT MOVED TO INTENDED POSITION. x/y deviations are "
WATCHER = "/cellwork_bench_results"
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


def timed_run(platform, program, last):
    """Runs `program` on a fresh cell: (seconds from its start to its first line
    starting with `last`, the duration of the trajectory move() executed)."""
    master = Master()
    cell = watcher = None
    try:
        with tempfile.TemporaryDirectory() as tmp:
            cell = platform.start_cell(master, "default", Path(tmp))
        watcher = Node(master, [ROS_PYTHON, os.path.abspath(__file__), "--watch-results", platform.name])
        wait_until(lambda: platforms.subscribed(master, WATCHER, "/move_group/result"), 30, "the result watcher")
        started = time.time()
        node = Node(master, [binary(program)], env={"ROSCONSOLE_FORMAT": WALL_TIME_FORMAT})
        status = node.wait_exit(180)
        stamps = [t for t, r in node.stamped() if r.text.startswith(last)]
        if status != 0 or not stamps:
            raise RuntimeError("%s failed (status %s):\n%s" % (program, status, node.output()))
        wait_until(lambda: any(line.startswith("motion ") for line in watcher.lines), 10, "move()'s result")
        motion = float([line for line in watcher.lines if line.startswith("motion ")][-1].split()[1])
        return stamps[0] - started, motion
    finally:
        if watcher is not None:
            watcher.kill()
        if cell is not None:
            cell.stop()
        master.stop()


def audit_run(platform):
    total, motion = timed_run(platform, "cell_audit", VERDICT)
    peer, peer_motion = timed_run(platform, "motion_peer_test", "moved ")
    return {"total": total, "motion": motion, "beyond": total - PAUSE - motion, "peer": peer - peer_motion}


def fault_run(platform, sig):
    """Seconds from the signal to move_group, 0.5 s into pose_mover's motion, to pose_mover's Error line."""
    master = Master()
    cell = watch = mover = None
    pid = None
    try:
        with tempfile.TemporaryDirectory() as tmp:
            cell = platform.start_cell(master, "slow", Path(tmp))
        watch = Node(master, [ROS_PYTHON, os.path.join(REPO, "test", "node", "joint_watch.py"), platform.joint_states])
        wait_until(lambda: "ready" in watch.lines, 60, "the joint state watcher")
        mover = Node(master, [binary("pose_mover")], env={"ROSCONSOLE_FORMAT": WALL_TIME_FORMAT})
        mover.wait_for(lambda rs: any(r.text.startswith("Visualizing plan") for r in rs), 120, "the plan line")
        seen = len(watch.lines)

        def moving_for(span):
            samples = [line.split() for line in watch.lines[seen:]]
            changes = [float(f[1]) for prev, f in zip(samples, samples[1:]) if f[2:] != prev[2:]]
            return len(changes) > 1 and changes[-1] - changes[0] >= span
        wait_until(lambda: moving_for(0.5), 60, "the arm moving")
        code, message, uri = platforms.master_api(master).lookupNode("/cellwork_bench", "/move_group")
        pid = xmlrpc.client.ServerProxy(uri).getPid("/cellwork_bench")[2]
        signalled = time.time()
        os.kill(pid, sig)
        mover.wait_for(lambda rs: any(r.level == "ERROR" for r in rs), 30, "the Error line")
        return [t for t, r in mover.stamped() if r.level == "ERROR"][0] - signalled
    finally:
        if pid is not None and sig == signal.SIGSTOP:
            os.kill(pid, signal.SIGCONT)
        for node in (mover, watch):
            if node is not None:
                node.kill()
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


def measure(runs, calls, faults):
    """One platform, in this process's environment: progress on stderr, figures as JSON on stdout."""
    platform = platforms.current()
    result = {"runs": []}
    for i in range(runs):
        run = audit_run(platform)
        result["runs"].append(run)
        print("%s run %d: verdict after %.3f s, motion %.3f s, beyond pause and motion %.1f ms; peer beyond its "
              "motion %.1f ms" % (platform.name, i + 1, run["total"], run["motion"], run["beyond"] * 1e3,
                                  run["peer"] * 1e3), file=sys.stderr, flush=True)
    result.update(plan_timing(platform, calls))
    for name, sig in (("stopped", signal.SIGSTOP), ("killed", signal.SIGKILL)):
        result[name] = [fault_run(platform, sig) for _ in range(faults)]
        print("%s: Error line %s after the server was %s" % (platform.name, ", ".join(
            "%.3f s" % t for t in result[name]), name), file=sys.stderr, flush=True)
    print(json.dumps(result))


def measure_in_workspace(column, runs, calls, faults):
    """Runs measure() for one column with its platform's workspace (and MoveIt) sourced."""
    name, config, _ = COLUMNS[column]
    command, env, label = workspace.sourced(name, "plan_benchmark_test")
    if command is None:
        return None, label
    if config is not None:
        label += ", " + ("config/moveit" if config == platforms.MoveItPlatform.OWN else config)
        env["CELLWORK_MOVEIT_CONFIG"] = config
        if config != platforms.MoveItPlatform.OWN:
            found = subprocess.run(command + ["rospack", "find", config], env=env, capture_output=True)
            if found.returncode != 0:
                return None, "%s is not installed" % config
    done = subprocess.run(command + [ROS_PYTHON, os.path.abspath(__file__), "--measure",
                           "--runs", str(runs), "--plans", str(calls), "--faults", str(faults)],
                          env=env, stdout=subprocess.PIPE, text=True)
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
        ("peer beyond its motion, ms (mean)", lambda r: "%.1f" % (statistics.mean(x["peer"] for x in r["runs"]) * 1e3)),
        ("  cell_audit / peer, beyond motion (and pause)",
         lambda r: "%.3f" % (statistics.mean(x["beyond"] for x in r["runs"]) /
                             statistics.mean(x["peer"] for x in r["runs"]))),
        ("connecting to panda_arm, ms", lambda r: "%.1f" % (r["connect"] * 1e3)),
        ("one plan() call, ms (mean)", lambda r: "%.2f" % (r["plan_mean"] * 1e3)),
        ("  of it the planner's own time, ms", lambda r: "%.2f" % (r["planner_mean"] * 1e3)),
        ("one plan() call, ms (max)", lambda r: "%.2f" % (r["plan_max"] * 1e3)),
        ("server stopped: to the Error line, ms (mean)", lambda r: "%.0f" % (statistics.mean(r["stopped"]) * 1e3)),
        ("  (max)", lambda r: "%.0f" % (max(r["stopped"]) * 1e3)),
        ("server killed: to the Error line, ms (mean)", lambda r: "%.0f" % (statistics.mean(r["killed"]) * 1e3)),
        ("  (max)", lambda r: "%.0f" % (max(r["killed"]) * 1e3)),
    ]
    print("%-46s" % "" + "".join("%16s" % COLUMNS[n][2] for n in names))
    for label, cell in rows:
        print("%-46s" % label + "".join("%16s" % cell(results[n]) for n in names))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="cell_audit runs per platform, each on a fresh cell")
    parser.add_argument("--plans", type=int, default=20, help="plan() calls to average")
    parser.add_argument("--faults", type=int, default=3, help="runs per server fault (stopped, killed)")
    parser.add_argument("--column", action="append", choices=list(COLUMNS),
                        help="measure only this column (repeatable; default: every one that is built): the "
                             "stand-in move_group, real move_group on config/moveit, or on the Panda MoveIt demo")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--watch-results", metavar="PLATFORM", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.watch_results:
        return watch_results(args.watch_results)
    if args.measure:
        return measure(args.runs, args.plans, args.faults)

    results = workspace.measure_each(args.column or list(COLUMNS),
                                     lambda name: measure_in_workspace(name, args.runs, args.plans, args.faults))
    if results:
        print("%d cell_audit and peer runs, %d plan() calls and %d runs per server fault per column:"
              % (args.runs, args.plans, args.faults))
        table(results)


if __name__ == "__main__":
    main()
