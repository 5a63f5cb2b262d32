#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""How soon the arm stops when pose_mover is interrupted while other clients load the
planning server, on each platform row that is built: the stand-in move_group (.build/ws),
and, in the MoveIt build (.build/ws_moveit, as the MoveIt lane of scripts/run_tests.sh
leaves it), real move_group on the package's own MoveIt configuration (config/moveit)
with fake controllers and, where the build has it, on the ros_control chain
(cell_hardware and panda_arm_controller).

Per row, load and run, on a fresh slow cell (motions of 10 s and more, joint states at
100 Hz): pose_mover is started, its motion runs for 0.3 s, the load starts, and once it
runs pose_mover gets SIGINT. Printed per row and load: the time from the signal to the
start of the stop (on the chain: the trajectory controller ending its action goal, from
its own status; elsewhere: move_group ending the program's goal, from its own status)
and to the last change of the arm's joints (by name, from the node that publishes them
on the row), the program's exit status, and the load achieved: calls made, answered,
and refused by the server. Loads: 0, 16 and 64 clients calling back to back, each call
running inverse kinematics to its time limit: on the stand-in planning requests
(plan_pose, peer_flood_test plan), on MoveIt /compute_ik (test/node/ik_flood.py, 0.05 s
limit). Optional loads: 256 clients, and 20,000 cancels/s of made-up goal ids on
/move_group/cancel. All traffic is on loopback and ends by itself after 8 s.

On the chain also: the time from switching the trajectory controller off
(controller_manager/switch_controller) and from killing the hardware node (SIGKILL)
0.3 s into the motion to pose_mover's first Error line (what the chain itself costs:
bench/chain_cost.py).

Then, on the stand-in, the planning server's resident memory: at rest, after a refused
goal of 10^6 trajectory points, after a finished motion, and its peak.

Usage (after scripts/build.sh; for MoveIt also scripts/run_tests.sh or its lane):
  /usr/bin/python3 bench/stop_under_load.py [--runs 3] [--row sim|fake|ros_control ...] [--loads 0,16,64,...]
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
from arm import Joints  # noqa: E402

HERE = os.path.join(REPO, "test", "node")
PLAN_OK = "Visualizing plan "
SIM, FAKE, CHAIN = "sim", "fake", "ros_control"
ROWS = (SIM, FAKE, CHAIN)
HEADINGS = {SIM: "stand-in", FAKE: "MoveIt, fake controllers", CHAIN: "MoveIt, ros_control chain"}
ARM_JOINTS = ["panda_joint%d" % n for n in range(1, 8)]
JOINT_SOURCE = {SIM: "/move_group", FAKE: "/joint_state_publisher", CHAIN: "/cell_hardware"}
# (name on the command line, label, load)
LOADS = [("0", "none", None), ("16", "16 clients", 16), ("64", "64 clients", 64),
         ("256", "256 clients", 256), ("cancels", "20,000 cancels/s", "cancels")]
DEFAULT_LOADS = "0,16,64,faults,memory"
FLOOD_SECONDS = 8
# How long after the signal the joint states are watched: past the load's end, so that a
# stop that waits for the load to end shows as such.
WATCH_SECONDS = FLOOD_SECONDS + 2.0


def current_row():
    platform = platforms.current()
    if platform.name == platforms.SIM:
        return SIM
    return getattr(platform, "controllers", None) or FAKE


def start_load(master, row, load):
    if load is None:
        return None
    if load == "cancels":
        argv = [binary("peer_flood_test"), "cancel", "20000", str(FLOOD_SECONDS)]
    elif row == SIM:
        argv = [binary("peer_flood_test"), "plan", str(load), str(FLOOD_SECONDS)]
    else:
        argv = [ROS_PYTHON, os.path.join(HERE, "ik_flood.py"), str(load), str(FLOOD_SECONDS)]
    flood = Node(master, argv)
    wait_until(lambda: "ready" in flood.lines or flood.proc.poll() is not None, 120, "the load to start")
    if flood.proc.poll() is not None:
        raise RuntimeError("the load ended early:\n%s" % flood.output())
    return flood


def load_achieved(flood):
    """(made, answered, refused) from the flood's last line, None for cancels."""
    if flood is None:
        return None
    flood.wait_exit(120)
    for line in reversed(flood.lines):
        fields = line.split()
        values = dict(zip(fields[::2], fields[1::2]))
        if "calls" in values and "answered" in values:  # ik_flood.py
            return int(values["calls"]), int(values["answered"]), int(values["refused"])
        if "calls" in values and "refused" in values:  # peer_flood_test plan: calls are the answered ones
            return (int(values["calls"]) + int(values["failed"]), int(values["calls"]), int(values["refused"]))
    return None


def status_watch(master, row):
    if row == CHAIN:
        argv = ["/panda_arm_controller/follow_joint_trajectory/status", "--source", "/cell_hardware"]
    else:
        argv = ["/move_group/status", "--source", "/move_group"]
    watch = Node(master, [ROS_PYTHON, os.path.join(HERE, "status_watch.py")] + argv)
    wait_until(lambda: "ready" in watch.lines, 60, "the status watcher")
    return watch


def stop_start(watch, row, since):
    """When the goal that moved the arm left ACTIVE (1) after `since`."""
    active = set()
    for line in watch.lines:
        fields = line.split()
        if len(fields) != 3:
            continue
        t, goal, status = float(fields[0]), fields[1], int(fields[2])
        if row != CHAIN and not goal.startswith("/Pose_Mover-"):
            continue
        if status == 1:
            active.add(goal)
        elif goal in active and t > since:
            return t - since
    return None


def stop_run(master, row, joints, load):
    status_node = status_watch(master, row)
    mover = Node(master, [binary("pose_mover")])
    flood = None
    try:
        joints.wait_for_planned_motion(mover, PLAN_OK, timeout=120)
        flood = start_load(master, row, load)
        early = mover.proc.poll() is not None
        interrupted = time.monotonic()
        mover.proc.send_signal(signal.SIGINT)
        status = mover.wait_exit(120)
        ended = time.monotonic() - interrupted
        wait_until(lambda: (joints.latest() or 0.0) > interrupted + WATCH_SECONDS, 60,
                   "joint states after the interrupt")
        last = joints.last_change(interrupted - 0.5)
        return {"stop_start": stop_start(status_node, row, interrupted),
                "stop": None if last is None else last - interrupted, "exit": ended, "status": status, "early": early,
                "load": load_achieved(flood)}
    finally:
        mover.kill()
        status_node.kill()
        if flood is not None:
            flood.kill()


def node_pid(master, name):
    code, _, uri = platforms.master_api(master).lookupNode("/cellwork_bench", name)
    assert code == 1, name
    _, _, pid = xmlrpc.client.ServerProxy(uri).getPid("/cellwork_bench")
    return pid


def rss_mb(master, node_name, field="VmRSS"):
    """A node's resident memory (VmRSS: now, VmHWM: its peak), in MB."""
    with open("/proc/%d/status" % node_pid(master, node_name)) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no %s for %s" % (field, node_name))


def with_cell(platform, kind, work):
    """work(master) on a fresh cell of `kind`; a run that fails is reported, not fatal."""
    master = Master()
    cell = None
    try:
        with tempfile.TemporaryDirectory() as tmp:
            cell = platform.start_cell(master, kind, Path(tmp))
        return work(master)
    except (AssertionError, RuntimeError) as e:
        return {"failed": str(e).splitlines()[0]}
    finally:
        if cell is not None:
            cell.stop()
        master.stop()


def fresh_run(platform, row, load):
    def work(master):
        joints = Joints(master, "/joint_states", source=JOINT_SOURCE[row], names=ARM_JOINTS)
        try:
            return stop_run(master, row, joints, load)
        finally:
            joints.node.kill()
    return with_cell(platform, "slow", work)


def switch_off(master):
    call = Node(master, ["rosservice", "call", "/controller_manager/switch_controller",
                         "{start_controllers: [], stop_controllers: [panda_arm_controller], strictness: 2}"])
    if call.wait_exit(60) != 0:
        raise RuntimeError(call.output())


def kill_hardware(master):
    os.kill(node_pid(master, "/cell_hardware"), signal.SIGKILL)


CHAIN_FAULTS = [("controller switched off", switch_off), ("hardware node killed", kill_hardware)]


def fault_run(platform, cause):
    """Seconds from the fault, 0.3 s into the motion, to pose_mover's first Error line, its text and status."""
    def work(master):
        mover = Node(master, [binary("pose_mover")], {"ROSCONSOLE_FORMAT": WALL_TIME_FORMAT})
        joints = Joints(master, "/joint_states", source=JOINT_SOURCE[CHAIN], names=ARM_JOINTS)
        try:
            joints.wait_for_planned_motion(mover, PLAN_OK, timeout=120)
            failed = time.time()
            cause(master)
            status = mover.wait_exit(120)
            errors = [(t, r) for t, r in mover.stamped() if r.level == "ERROR"]
            return {"error": errors[0][0] - failed if errors else None,
                    "text": errors[0][1].text if errors else None, "status": status}
        finally:
            mover.kill()
            joints.node.kill()
    return with_cell(platform, "slow", work)


def memory(platform):
    def work(master):
        figures = {"at rest": rss_mb(master, "/move_group")}
        for label, kind in (("after a refused 10^6-point goal", "million_points"),
                            ("after a finished motion", "valid")):
            sender = Node(master, [binary("peer_flood_test"), "trajectory", kind])
            if sender.wait_exit(180) != 0:
                raise RuntimeError(sender.output())
            # The server returns freed memory to the system once a second.
            time.sleep(2.5)
            figures[label] = rss_mb(master, "/move_group")
        figures["peak"] = rss_mb(master, "/move_group", "VmHWM")
        return figures
    return with_cell(platform, "default", work)


def measure(runs, loads):
    """One row, in this process's environment: progress on stderr, figures as JSON on stdout."""
    platform = platforms.current()
    row = current_row()
    result = {"stops": {}}
    for name, label, load in LOADS:
        if name not in loads:
            continue
        result["stops"][label] = []
        for i in range(runs):
            run = fresh_run(platform, row, load)
            result["stops"][label].append(run)
            print("%s, %s, run %d: %s" % (row, label, i + 1, run), file=sys.stderr, flush=True)
    if row == CHAIN and "faults" in loads:
        result["faults"] = {}
        for label, cause in CHAIN_FAULTS:
            result["faults"][label] = [fault_run(platform, cause) for _ in range(runs)]
            print("%s, %s: %s" % (row, label, result["faults"][label]), file=sys.stderr, flush=True)
    if row == SIM and "memory" in loads:
        result["memory"] = memory(platform)
    print(json.dumps(result))


def measure_in_workspace(row, runs, loads):
    """Runs measure() for one row with its workspace (and MoveIt) sourced."""
    name = platforms.SIM if row == SIM else platforms.MOVEIT
    command, env, label = workspace.sourced(name, "peer_flood_test" if row != CHAIN else "cell_hardware")
    if command is None:
        return None, label if row != CHAIN else "no chain: %s" % label
    if row != SIM:
        env = dict(env, CELLWORK_MOVEIT_CONTROLLERS=row, CELLWORK_MOVEIT_CONFIG="cellwork")
        label += ", " + ("fake controllers" if row == FAKE else "the ros_control chain")
    done = subprocess.run(command + [ROS_PYTHON, os.path.abspath(__file__), "--measure", "--row", row,
                                     "--runs", str(runs), "--loads", ",".join(loads)],
                          env=env, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError("%s: measuring failed" % label)
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    if figures.get("row", row) != row:
        return None, "the build has no %s row" % row
    return figures, label


def ms(value):
    return "-" if value is None else "%.0f" % (value * 1e3)


def mean_max(values):
    values = [v for v in values if v is not None]
    return "%s (%s)" % (ms(statistics.mean(values)), ms(max(values))) if values else "-"


def load_text(runs):
    loads = [r["load"] for r in runs if r.get("load")]
    if not loads:
        return "-"
    made, answered, refused = (sum(v[i] for v in loads) // len(loads) for i in range(3))
    return "%d/%d/%d" % (made, answered, refused)


def table(results, runs):
    print("SIGINT to pose_mover 0.3 s into a slow motion, %d runs per load, fresh cell each; ms, mean (max):" % runs)
    print("  stop start: the controller (chain) or move_group ending the goal; arm still: its last joint change;")
    print("  exit: pose_mover's exit, mean, and its statuses (*: it had ended before the signal, on its own);")
    print("  load: calls made/answered/refused per run, mean")
    for row, figures in results.items():
        print("%s:" % HEADINGS[row])
        print("  %-18s %16s %16s %10s %-14s %s" % ("load", "stop start", "arm still", "exit", "statuses", "load"))
        for _, label, _ in LOADS:
            rs = figures["stops"].get(label)
            if not rs:
                continue
            done = [r for r in rs if "failed" not in r]
            still = mean_max([r["stop"] for r in done])
            if any(r["stop"] is not None and r["stop"] >= WATCH_SECONDS - 0.1 for r in done):
                still += " still moving at %.0f s" % WATCH_SECONDS
            exits = [r["exit"] for r in done]
            statuses = ",".join("failed" if "failed" in r else "%s%s" % (r["status"], "*" if r["early"] else "")
                                for r in rs)
            print("  %-18s %16s %16s %10s %-14s %s" % (label, mean_max([r["stop_start"] for r in done]), still,
                                                     ms(statistics.mean(exits)) if exits else "-", statuses,
                                                     load_text(done)))
            for r in rs:
                if "failed" in r:
                    print("    a run failed: %s" % r["failed"])
        for label, rs in figures.get("faults", {}).items():
            done = [r for r in rs if "failed" not in r]
            print("  %s: to the Error line, ms, mean (max): %s; statuses %s" % (
                label, mean_max([r["error"] for r in done]), ",".join(str(r.get("status", "failed")) for r in rs)))
            for r in done[:1]:
                print("    %s" % r["text"])
        if "memory" in figures and "failed" not in figures["memory"]:
            print("  planning server, resident memory:")
            for label, value in figures["memory"].items():
                print("    %-34s %7.1f MB" % (label, value))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3, help="interrupted motions per load")
    parser.add_argument("--row", action="append", choices=ROWS,
                        help="measure only this row (repeatable; default: every one that is built)")
    parser.add_argument("--loads", default=DEFAULT_LOADS,
                        help="comma-separated loads (%s) and figures (faults: the chain's; memory: the "
                             "stand-in's) to measure (default: %%(default)s)" % ",".join(l[0] for l in LOADS))
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        row = current_row()
        if args.row and args.row[0] != row:
            print(json.dumps({"row": row}))
            return
        return measure(args.runs, args.loads.split(","))

    results = workspace.measure_each(args.row or ROWS,
                                     lambda row: measure_in_workspace(row, args.runs, args.loads.split(",")))
    if results:
        table(results, args.runs)


if __name__ == "__main__":
    main()
