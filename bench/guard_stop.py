#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""supervisor_watchdog's time from a lost supervisor to the controller's cancel, and
its false stops beside one that lives.

Beside a master of its own, the guard (defaults, or the parameters given) and the
cell's parts of test/node/guard_cell.py: move_group passing each goal on to the
trajectory controller, the controller reporting it and taking cancels. Per run a
program named Pose_Mover sends a goal; once the guard watches the controller's goal,
the program gets SIGSTOP (as a partition leaves it to the robot side) and the time
to the controller's cancel is taken on the controller's clock. Then healthy runs:
the program lives for HEALTHY seconds each; a cancel in one is a false stop.

Usage (after scripts/build.sh; source .build/ws/devel/setup.bash):
  /usr/bin/python3 bench/guard_stop.py [--runs 5] [--healthy-runs 5] [--healthy 10] [--grace 1.5 ...]
"""
import argparse
import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "test", "node"))

from harness import Master, Node, ROS_PYTHON, binary, owner, wait_until  # noqa: E402

CELL = os.path.join(os.path.dirname(HERE), "test", "node", "guard_cell.py")
CONTROLLER = "/panda_arm_controller/follow_joint_trajectory"


def line_of(node, prefix, timeout=30):
    wait_until(lambda: any(l.startswith(prefix) for l in node.lines), timeout, prefix)
    return next(l for l in node.lines if l.startswith(prefix))


def one_run(master, guard, controller, server, stop):
    supervisor = Node(master, [ROS_PYTHON, CELL, "supervisor", "Pose_Mover", "2"])
    goal = line_of(supervisor, "sent ").split()[1]
    controller_goal = line_of(server, "forwarded /move_group-%s" % goal).split()[1]
    guard.wait_count("Watching goal %s on %s, supervised by /Pose_Mover" % (controller_goal, CONTROLLER), 1)
    if stop is None:
        time.sleep(args.healthy)
        cancelled = any(l.startswith("cancel %s " % controller_goal) for l in controller.lines)
        supervisor.kill()
        return cancelled
    supervisor.proc.send_signal(signal.SIGSTOP)
    stopped = time.monotonic()
    cancel = line_of(controller, "cancel %s " % controller_goal, timeout=60)
    supervisor.proc.send_signal(signal.SIGCONT)
    supervisor.kill()
    return float(cancel.split()[2]) - stopped


def main():
    params = ["_%s:=%s" % (k, v) for k, v in (("grace", args.grace), ("probe_timeout", args.probe_timeout),
                                                ("probe_period", args.probe_period)) if v is not None]
    with owner():
        master = Master()
        guard = Node(master, [binary("supervisor_watchdog")] + params)
        guard.wait_for(lambda r: any(x.text.startswith("Guarding") for x in r), what="the guard's start")
        print(next(r.text for r in guard.records() if r.text.startswith("Guarding")))
        controller = Node(master, [ROS_PYTHON, CELL, "controller"])
        server = Node(master, [ROS_PYTHON, CELL, "server"])
        times = [one_run(master, guard, controller, server, True) for _ in range(args.runs)]
        print("SIGSTOP of the supervisor to the controller's cancel, %d runs: %s s" %
              (len(times), ", ".join("%.3f" % t for t in times)))
        print("  min %.3f  median %.3f  max %.3f s" % (min(times), statistics.median(times), max(times)))
        false_stops = sum(one_run(master, guard, controller, server, None) for _ in range(args.healthy_runs))
        print("healthy runs of %.0f s with the supervisor alive: %d, false stops: %d" %
              (args.healthy, args.healthy_runs, false_stops))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--healthy-runs", type=int, default=5)
    parser.add_argument("--healthy", type=float, default=10.0, help="seconds of each healthy run")
    parser.add_argument("--grace", type=float)
    parser.add_argument("--probe-timeout", type=float)
    parser.add_argument("--probe-period", type=float)
    args = parser.parse_args()
    main()
