#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""How soon the arm stops when pose_mover is interrupted while other peers load the
planning server, on the simulated cell and, where it is built (.build/ws_moveit, as the
MoveIt lane of scripts/run_tests.sh leaves it), on real MoveIt's Panda demo.

Per platform, load and run, on a fresh slow cell (motions of 10 s and more, joint states
at 100 Hz): pose_mover is started, its motion runs for 0.3 s, the load starts, and once it
runs pose_mover gets SIGINT. Printed: the time from the signal to the last change of the
joint states, and to pose_mover's exit (with its status). Loads: 0, 16, 64 and 256 clients
sending planning requests that run inverse kinematics to its time limit back to back (the
simulated cell: plan_pose; MoveIt: compute_ik, 0.05 s time limit), and 20,000 cancels/s of
made-up goal ids on /move_group/cancel. All traffic is on loopback and ends by itself.

Then, on the simulated cell, the planning server's resident memory: at rest, after a
refused goal of 10^6 trajectory points, after a finished motion, and its peak.

Usage (after scripts/build.sh; for MoveIt also scripts/run_tests.sh or its lane):
  /usr/bin/python3 bench/stop_under_load.py [--runs 3] [--platform sim|moveit ...] [--loads 0,16,...]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client
from pathlib import Path

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "test", "node"))

from harness import ROS_PYTHON, Master, Node, binary, wait_until  # noqa: E402
import platforms  # noqa: E402
import workspace  # noqa: E402
from arm import Joints  # noqa: E402
from test_motion_faults import PLAN_OK  # noqa: E402

HEADINGS = {platforms.SIM: "simulated cell", platforms.MOVEIT: "MoveIt"}
# (name on the command line, label, load)
LOADS = [("0", "none", None), ("16", "16 planning clients", 16), ("64", "64 planning clients", 64),
         ("256", "256 planning clients", 256), ("cancels", "20,000 cancels/s", "cancels")]
FLOOD_SECONDS = 8
# How long after the signal the joint states are watched: past the load's end, so that a
# stop that waits for the load to end shows as such.
WATCH_SECONDS = FLOOD_SECONDS + 2.0


def ik_flood(clients, seconds):
    """MoveIt's side of the planning load: clients calling compute_ik on a pose below the base."""
    import rospy
    from moveit_msgs.srv import GetPositionIK, GetPositionIKRequest

    rospy.init_node("cellwork_bench_ik_flood", anonymous=True, disable_signals=True)
    rospy.wait_for_service("/compute_ik", 30)
    request = GetPositionIKRequest()
    request.ik_request.group_name = "panda_arm"
    request.ik_request.pose_stamped.header.frame_id = "panda_link0"
    request.ik_request.pose_stamped.pose.position.z = -0.3
    request.ik_request.pose_stamped.pose.orientation.w = 1.0
    request.ik_request.timeout = rospy.Duration(0.05)
    end = time.monotonic() + seconds
    calls = [0]

    def client():
        proxy = rospy.ServiceProxy("/compute_ik", GetPositionIK, persistent=True)
        while time.monotonic() < end:
            try:
                proxy(request)
                calls[0] += 1
            except (rospy.ServiceException, OSError):
                proxy = rospy.ServiceProxy("/compute_ik", GetPositionIK, persistent=True)
    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    print("ready", flush=True)
    for t in threads:
        t.join()
    print("calls %d" % calls[0], flush=True)


def start_load(master, platform, load):
    if load is None:
        return None
    if load == "cancels":
        argv = [binary("peer_flood_test"), "cancel", "20000", str(FLOOD_SECONDS)]
    elif platform.name == platforms.SIM:
        argv = [binary("peer_flood_test"), "plan", str(load), str(FLOOD_SECONDS)]
    else:
        argv = [ROS_PYTHON, os.path.abspath(__file__), "--ik-flood", str(load)]
    flood = Node(master, argv)
    wait_until(lambda: "ready" in flood.lines or flood.proc.poll() is not None, 120, "the load to start")
    if flood.proc.poll() is not None:
        raise RuntimeError("the load ended early:\n%s" % flood.output())
    return flood


def stop_run(master, platform, joints, load):
    mover = Node(master, [binary("pose_mover")])
    flood = None
    try:
        joints.wait_for_planned_motion(mover, PLAN_OK, timeout=120)
        flood = start_load(master, platform, load)
        interrupted = time.monotonic()
        mover.proc.send_signal(2)
        status = mover.wait_exit(60)
        ended = time.monotonic() - interrupted
        wait_until(lambda: (joints.latest() or 0.0) > interrupted + WATCH_SECONDS, 60,
                   "joint states after the interrupt")
        last = joints.last_change(interrupted - 0.5)
        return {"stop": None if last is None else last - interrupted, "exit": ended, "status": status}
    finally:
        mover.kill()
        if flood is not None:
            flood.kill()


def rss_mb(master, node_name, field="VmRSS"):
    """A node's resident memory (VmRSS: now, VmHWM: its peak), in MB."""
    code, _, uri = platforms.master_api(master).lookupNode("/cellwork_bench", node_name)
    assert code == 1, node_name
    _, _, pid = xmlrpc.client.ServerProxy(uri).getPid("/cellwork_bench")
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no %s for %s" % (field, node_name))


def memory(platform):
    master = Master()
    cell = None
    try:
        with tempfile.TemporaryDirectory() as tmp:
            cell = platform.start_cell(master, "default", Path(tmp))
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
    finally:
        if cell is not None:
            cell.stop()
        master.stop()


def fresh_run(platform, load):
    """One interrupted motion on a fresh slow cell; a run that fails is reported, not fatal."""
    master = Master()
    cell = joints = None
    try:
        with tempfile.TemporaryDirectory() as tmp:
            cell = platform.start_cell(master, "slow", Path(tmp))
        joints = Joints(master, platform.joint_states)
        return stop_run(master, platform, joints, load)
    except (AssertionError, RuntimeError) as e:
        return {"stop": None, "exit": None, "status": "failed: %s" % str(e).splitlines()[0]}
    finally:
        if joints is not None:
            joints.node.kill()
        if cell is not None:
            cell.stop()
        master.stop()


def measure(runs, loads):
    """One platform, in this process's environment: progress on stderr, figures as JSON on stdout."""
    platform = platforms.current()
    result = {"stops": {}}
    for name, label, load in LOADS:
        if name not in loads:
            continue
        result["stops"][label] = []
        for i in range(runs):
            run = fresh_run(platform, load)
            result["stops"][label].append(run)
            print("%s, %s, run %d: %s" % (platform.name, label, i + 1, run), file=sys.stderr, flush=True)
    if platform.name == platforms.SIM and "memory" in loads:
        result["memory"] = memory(platform)
    print(json.dumps(result))


def measure_in_workspace(name, runs, loads):
    """Runs measure() for one platform with that platform's workspace (and MoveIt) sourced."""
    command, env, label = workspace.sourced(name, "peer_flood_test")
    if command is None:
        return None, label
    done = subprocess.run(command + [ROS_PYTHON, os.path.abspath(__file__), "--measure",
                           "--runs", str(runs), "--loads", ",".join(loads)], env=env, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError("%s: measuring failed" % label)
    return json.loads(done.stdout.strip().splitlines()[-1]), label


def ms(value):
    return "-" if value is None else "%.0f" % (value * 1e3)


def table(results, runs):
    names = list(results)
    print("SIGINT to pose_mover mid-motion, %d runs per load: ms to the last joint change, mean (max);" % runs)
    print("ms to pose_mover's exit, mean; exit statuses")
    print("%-24s" % "load" + "".join("%44s" % HEADINGS[n] for n in names))
    for _, label, _ in LOADS:
        if not any(label in results[n]["stops"] for n in names):
            continue
        cells = []
        for n in names:
            rs = results[n]["stops"].get(label, [])
            if not rs:
                cells.append("-")
                continue
            stops = [r["stop"] for r in rs if r["stop"] is not None]
            exits = [r["exit"] for r in rs if r["exit"] is not None]
            stop = "%s (%s)" % (ms(statistics.mean(stops)), ms(max(stops))) if stops else "-"
            if stops and max(stops) >= WATCH_SECONDS - 0.1:
                stop += " still moving at %.0f s" % WATCH_SECONDS
            cells.append("%s; exit %s; %s" % (stop, ms(statistics.mean(exits)) if exits else "-",
                                                ",".join(str(r["status"])[:6] for r in rs)))
        print("%-24s" % label + "".join("%44s" % c for c in cells))
    for n in names:
        if "memory" in results[n]:
            print("%s planning server, resident memory:" % HEADINGS[n])
            for label, value in results[n]["memory"].items():
                print("  %-34s %7.1f MB" % (label, value))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3, help="interrupted motions per load")
    parser.add_argument("--platform", action="append", choices=platforms.BOTH,
                        help="measure only this platform (repeatable; default: every one that is built)")
    parser.add_argument("--loads", default=",".join([l[0] for l in LOADS] + ["memory"]),
                        help="comma-separated loads to measure (default: all, and the memory figures: %(default)s)")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--ik-flood", type=int, metavar="CLIENTS", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.ik_flood:
        return ik_flood(args.ik_flood, FLOOD_SECONDS)
    if args.measure:
        return measure(args.runs, args.loads.split(","))

    results = workspace.measure_each(args.platform or platforms.BOTH,
                                     lambda name: measure_in_workspace(name, args.runs, args.loads.split(",")))
    if results:
        table(results, args.runs)


if __name__ == "__main__":
    main()
