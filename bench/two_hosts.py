#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""pose_mover on an operator host, the chain's cell (cell_hardware under
ros_control, move_group, robot_state_publisher) and the master on a robot
host: two network namespaces linked through test/node/netrelay.py
(test/node/twohost.py), in the MoveIt build (.build/ws_moveit). Needs root.

Per link condition (direct, 20±10 ms, 100±50 ms, 10 % loss per direction):
  - the round trip of UDP probes between the hosts (median, max, lost of 50);
  - a healthy motion with the whole program on the degraded link: the time to
    MoveIt's "Ready to take commands", to the plan line and to the exit, the
    status and the verdict line;
  - a Ctrl-C 0.3 s into the motion (the link degraded from the plan line on):
    SIGINT to the trajectory controller's stop (its own status topic, watched
    on the robot) and to the arm's last joint change, and to the exit, status;
  - a partition of the link 0.5 s into the motion (degraded from the plan line
    on), for --partition s: to the controller's goal ending (PREEMPTED: a stop,
    by the robot-side guard where it runs; SUCCEEDED: the arm ran to its end),
    to the arm's last change and to the program's end, its status, last line.
The robot-side guard (supervisor_watchdog) runs beside the cell where it is built.
Times in s, from a monotonic clock shared by both hosts.

With --false-stops N, instead: per link, N healthy motions (the link degraded
from the plan line on) and how many of them the controller ended otherwise than
SUCCEEDED, that is, the robot-side guard's false stops.

Usage: sudo /usr/bin/python3 bench/two_hosts.py [--runs 1] [--partition 30] [--links direct,20ms,100ms,loss10]
       [--false-stops 20]
"""
import argparse
import os
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "test", "node"))

import harness  # noqa: E402
import platforms  # noqa: E402
import twohost  # noqa: E402
import workspace  # noqa: E402
from arm import Joints  # noqa: E402
from harness import ROS_PYTHON, WALL_TIME_FORMAT, Node, binary, wait_until  # noqa: E402
from simcell import stop_cell  # noqa: E402

HERE = os.path.join(REPO, "test", "node")
PLAN_OK = "Visualizing plan "
READY = "Ready to take commands for planning group panda_arm."
INTERFACE_LOGGER = "ros.moveit_ros_planning_interface.move_group_interface"
ARM_JOINTS = ["panda_joint%d" % n for n in range(1, 8)]
SCALING_PARAM = "/robot_description_planning/default_velocity_scaling_factor"
CONTROLLER_STATUS = "/panda_arm_controller/follow_joint_trajectory/status"
LINKS = {"direct": (0.0, 0.0, 0.0), "20ms": (0.02, 0.01, 0.0), "100ms": (0.1, 0.05, 0.0), "loss10": (0.0, 0.0, 0.1)}
LABELS = {"direct": "direct", "20ms": "20±10 ms", "100ms": "100±50 ms", "loss10": "10 % loss"}
TERMINAL = {2: "PREEMPTED", 3: "SUCCEEDED", 4: "ABORTED", 8: "RECALLED"}
GUARD = "supervisor_watchdog"
# A program that has not ended this long after the event is given up on.
GIVE_UP = 90.0


def guard_binary():
    built = os.path.join(harness.DEVEL, "lib", "cellwork", GUARD)
    return built if os.path.exists(built) else None


def fmt(value):
    return "-" if value is None else "%.2f" % value


class Watches:
    """The arm's joints and the controller's goal states, on the robot."""

    def __init__(self, two):
        with two.robot.inside():
            self.joints = Joints(two.robot, "/joint_states", source="/cell_hardware", names=ARM_JOINTS,
                                 tolerance=1e-6)
            self.status = Node(two.robot, [ROS_PYTHON, os.path.join(HERE, "status_watch.py"), CONTROLLER_STATUS,
                                           "--source", "/cell_hardware"])
        wait_until(lambda: "ready" in self.status.lines, 60, "the controller's status watch")

    def controller_end(self, since):
        """(time, state) of the first goal of the controller that ended after `since`."""
        for line in self.status.lines:
            fields = line.split()
            if len(fields) == 3 and float(fields[0]) > since and int(fields[2]) in TERMINAL:
                return float(fields[0]), TERMINAL[int(fields[2])]
        return None, None

    def settle(self):
        def standing():
            changes = self.joints.changes()
            return (self.joints.latest() or 0.0) - (changes[-1] if changes else 0.0) > 1.5
        wait_until(standing, 120, "the arm standing")

    def end(self):
        self.joints.node.kill()
        self.status.kill()


def program(two):
    with two.operator.inside():
        return Node(two.operator, [binary("pose_mover")], env={"ROSCONSOLE_FORMAT": WALL_TIME_FORMAT})


def wait_line(node, logger, text, timeout=GIVE_UP):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(r.text == text for r in node.records(logger)):
            return time.monotonic()
        if node.proc.poll() is not None:
            return None
        time.sleep(0.01)
    return None


def exit_after(node, timeout=GIVE_UP):
    try:
        status = node.proc.wait(timeout)
    except subprocess.TimeoutExpired:
        return None, None
    return time.monotonic(), status


def last_line(node):
    records = node.records()
    return "%s %s" % (records[-1].level, records[-1].text) if records else "(none)"


def healthy(two, link):
    two.set(*LINKS[link])
    started = time.monotonic()
    node = program(two)
    ready = wait_line(node, INTERFACE_LOGGER, READY)
    planned = wait_line(node, "ros.cellwork", PLAN_OK)
    exited, status = exit_after(node)
    node.kill()
    rel = [None if t is None else t - started for t in (ready, planned, exited)]
    return "healthy: ready %s, plan %s, exit %s, status %s, %s" % (fmt(rel[0]), fmt(rel[1]), fmt(rel[2]), status,
                                                                 last_line(node))


def interrupt(two, link, watches):
    node = program(two)
    wait_line(node, "ros.cellwork", PLAN_OK)
    two.set(*LINKS[link])
    watches.joints.wait_for_motion(time.monotonic() - 0.05, moving_for=0.3)
    signalled = time.monotonic()
    node.proc.send_signal(signal.SIGINT)
    exited, status = exit_after(node)
    node.kill()
    watches.settle()
    stop, state = watches.controller_end(signalled)
    last = watches.joints.last_change(signalled - 0.5)
    return "Ctrl-C: controller's stop %s (%s), last change %s, exit %s, status %s, %s" % (
        fmt(stop and stop - signalled), state, fmt(last and last - signalled), fmt(exited and exited - signalled),
        status, last_line(node))


def partition(two, link, watches, seconds):
    # A motion of about 6 s, so that a stop by the guard shows well before its end.
    with two.robot.inside():
        platforms.set_param(two.robot, SCALING_PARAM, 0.2)
    node = program(two)
    wait_line(node, "ros.cellwork", PLAN_OK)
    two.set(*LINKS[link])
    watches.joints.wait_for_motion(time.monotonic() - 0.05, moving_for=0.5)
    cut = time.monotonic()
    with two.robot.inside():
        platforms.set_param(two.robot, SCALING_PARAM, 0.5)
    two.partition(True)
    healed = False
    while node.proc.poll() is None and time.monotonic() < cut + max(seconds, GIVE_UP):
        if not healed and time.monotonic() >= cut + seconds:
            two.partition(False)
            healed = True
        time.sleep(0.02)
    exited = time.monotonic() if node.proc.poll() is not None else None
    status = node.proc.poll()
    while time.monotonic() < cut + seconds:
        time.sleep(0.02)
    two.partition(False)
    node.kill()
    watches.settle()
    stop, state = watches.controller_end(cut)
    last = watches.joints.last_change(cut - 0.5)
    return "partition %.0f s: controller's goal ends %s (%s), last change %s, program's end %s, status %s, %s" % (
        seconds, fmt(stop and stop - cut), state, fmt(last and last - cut),
        fmt(exited and exited - cut) if exited else "> %.0f" % (time.monotonic() - cut), status, last_line(node))


def guarded_motion(two, link, watches):
    """A healthy motion with the link degraded from the plan line on: how the
    controller's goal ended (SUCCEEDED; PREEMPTED is a stop that nothing but
    the guard sends to a healthy motion), and the program's status."""
    node = program(two)
    planned = wait_line(node, "ros.cellwork", PLAN_OK)
    two.set(*LINKS[link])
    exited, status = exit_after(node)
    node.kill()
    two.set()
    watches.settle()
    _, state = watches.controller_end(planned or 0.0)
    return state, status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--false-stops", type=int, default=0,
                        help="instead: this many healthy motions per link, and how many the guard stopped")
    parser.add_argument("--partition", type=float, default=30.0)
    parser.add_argument("--links", default="direct,20ms,100ms,loss10")
    args = parser.parse_args()
    if os.environ.get("CELLWORK_PLATFORM") != platforms.MOVEIT:
        prefix, env, label = workspace.sourced(platforms.MOVEIT, "cell_hardware")
        if prefix is None:
            print("not measured: %s" % label)
            return 0
        return subprocess.call(prefix + [ROS_PYTHON] + sys.argv, env=dict(env, CELLWORK_CONTROLLERS="ros_control"))
    reason = twohost.unavailable()
    if reason:
        print("not measured: %s" % reason)
        return 0
    guard = guard_binary()
    print("robot-side guard: %s" % (guard or "not built"), flush=True)
    with harness.owner():
        two = twohost.TwoHosts()
        two.start_master()
        cell = twohost.start_chain(two, 0.5, guard, "/" + GUARD)
        watches = Watches(two)
        try:
            for link in args.links.split(","):
                two.set(*LINKS[link])
                median, longest, lost = two.round_trip()
                print("%s: round trip %s ms median, %s ms max, %d of 50 lost" % (
                    LABELS[link], fmt(median and median * 1e3), fmt(longest and longest * 1e3), lost), flush=True)
                if args.false_stops:
                    ends = []
                    for run in range(args.false_stops):
                        twohost.arm_to_start(two)
                        ends.append(guarded_motion(two, link, watches))
                    stopped = sum(1 for state, _ in ends if state != "SUCCEEDED")
                    print("  guard's false stops: %d of %d healthy motions (controller's ends: %s; statuses: %s)" % (
                        stopped, len(ends), ",".join(str(s) for s, _ in ends), ",".join(str(c) for _, c in ends)),
                        flush=True)
                    continue
                for run in range(args.runs):
                    for measure in (lambda: healthy(two, link), lambda: interrupt(two, link, watches),
                                    lambda: partition(two, link, watches, args.partition)):
                        two.set()
                        twohost.arm_to_start(two)
                        print("  " + measure(), flush=True)
                        two.set()
        finally:
            watches.end()
            stop_cell(cell)
    return 0


if __name__ == "__main__":
    sys.exit(main())
