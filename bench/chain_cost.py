#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""What the chain of the simulated cell beside MoveIt costs: cell_hardware (the
Panda under ros_control) with joint_state_controller (joint states at 100 Hz)
and the trajectory controller, at each control rate asked for, at rest and
while the controller executes trajectories back to back (panda_joint4 to and
fro, 0.5 rad in 2 s, sent by test/node/trajectory_client.py).

Per rate and phase, on a fresh master with the package's descriptions and
controllers (config/moveit): cell_hardware's CPU share of one core over the
given time (utime + stime from /proc), split into its control loop (the main
thread: the controller manager's update of both controllers, the arm's joints)
and its other threads (the controllers' realtime publishers, the action
server, roscpp, the service spinner); the loop's CPU per cycle; its peak
resident memory; and from its last line, after SIGINT, its cycles and those
late by more than a period, with the longest delay.

Usage (after the MoveIt lane's build, .build/ws_moveit; run with /usr/bin/python3):
  bench/chain_cost.py [--seconds 20] [--rates 250,500,1000]
"""
import argparse
import os
import re
import subprocess
import sys
import time

import yaml

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(REPO, "test", "node"))
sys.path.insert(0, HERE)

import platforms  # noqa: E402
import workspace  # noqa: E402
from harness import ROS_PYTHON, Master, Node, binary  # noqa: E402
from node_load import cpu_seconds, peak_rss_kib  # noqa: E402
from platforms import set_param  # noqa: E402
from test_chain import CLIENT, READY, load_descriptions  # noqa: E402

SUMMARY_RE = re.compile(r"INFO ros\.cellwork: (\d+) control cycles, (\d+) of them late by more than a period "
                        r"\(longest by ([\d.]+) ms\)")
SPAWNED = platforms.MoveItPlatform.CONTROLLERS_STARTED


def load_controllers(master):
    with open(os.path.join(REPO, "config", "moveit", "ros_controllers.yaml")) as f:
        for name, config in yaml.safe_load(f).items():
            set_param(master, "/" + name, config)


def thread_cpu(pid):
    """(main thread's, all threads') CPU seconds."""
    return cpu_seconds("/proc/%d/task/%d/stat" % (pid, pid)), cpu_seconds("/proc/%d/stat" % pid)


def measure_one(rate, moving, seconds):
    master = Master()
    hardware = spawner = None
    clients = []
    try:
        load_descriptions(master)
        load_controllers(master)
        hardware = Node(master, [binary("cell_hardware"), "_rate:=%g" % rate])
        hardware.wait_for(lambda rs: any(r.text == READY.replace("500", "%g" % rate) for r in rs), 60,
                          "cell_hardware running")
        spawner = Node(master, ["rosrun", "controller_manager", "spawner", "joint_state_controller",
                                "panda_arm_controller"])
        deadline = time.monotonic() + 60
        while not any(SPAWNED in line for line in spawner.lines):
            if time.monotonic() > deadline or spawner.proc.poll() is not None:
                raise RuntimeError("the controllers did not start:\n%s" % spawner.output())
            time.sleep(0.05)
        pid = hardware.proc.pid
        main0, all0 = thread_cpu(pid)
        wall0 = time.monotonic()
        sign = 1
        while time.monotonic() - wall0 < seconds:
            if moving:
                client = Node(master, [ROS_PYTHON, CLIENT, "panda_joint4", "%g" % (0.5 * sign), "2.0"])
                clients.append(client)
                client.wait_exit(60)
                sign = -sign
            else:
                time.sleep(0.1)
        main1, all1 = thread_cpu(pid)
        wall = time.monotonic() - wall0
        hwm = peak_rss_kib(pid)
        spawner.interrupt()
        hardware.interrupt()
        m = next((m for m in map(SUMMARY_RE.search, hardware.lines) if m), None)
        if m is None:
            raise RuntimeError("no summary line from cell_hardware:\n%s" % hardware.output())
    finally:
        for node in clients + [spawner, hardware]:
            if node is not None:
                node.kill()
        master.stop()
    cycles, late, longest = int(m.group(1)), int(m.group(2)), float(m.group(3))
    return {"rate": rate, "phase": "moving" if moving else "at rest", "seconds": wall,
            "total": 100.0 * (all1 - all0) / wall, "loop": 100.0 * (main1 - main0) / wall,
            "loop_us_per_cycle": 1e6 * (main1 - main0) / (wall * rate),
            "others": 100.0 * ((all1 - all0) - (main1 - main0)) / wall,
            "peak_mib": hwm / 1024.0, "cycles": cycles, "late": late, "longest_ms": longest}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0, help="measuring time per rate and phase")
    parser.add_argument("--rates", default="250,500,1000", help="control rates in Hz (default: %(default)s)")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.measure:
        command, env, label = workspace.sourced(platforms.MOVEIT, "cell_hardware")
        if command is None:
            print("chain: not measured: %s" % label)
            return 1
        print("chain: %s" % label, flush=True)
        return subprocess.run(command + [ROS_PYTHON, os.path.abspath(__file__), "--measure", "--seconds",
                                         str(args.seconds), "--rates", args.rates], env=env).returncode

    print("%8s %8s %7s %10s %11s %16s %13s %9s %8s %6s %11s"
          % ("rate Hz", "phase", "time s", "CPU %core", "loop %core", "loop us/cycle", "others %core",
             "peak MiB", "cycles", "late", "longest ms"))
    for rate in [float(r) for r in args.rates.split(",")]:
        for moving in (False, True):
            r = measure_one(rate, moving, args.seconds)
            print("%8g %8s %7.1f %10.2f %11.2f %16.1f %13.2f %9.1f %8d %6d %11.1f"
                  % (r["rate"], r["phase"], r["seconds"], r["total"], r["loop"], r["loop_us_per_cycle"],
                     r["others"], r["peak_mib"], r["cycles"], r["late"], r["longest_ms"]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
