#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""What cell_hardware's arm does at its faults, in figures: the largest step of
any joint in one control cycle around a stall of the node (SIGSTOP, SIGCONT)
mid-motion; the time from a non-finite command (the fault's Error line) to
every joint at rest, and how far the joints that stood moved; and how far a
killed and restarted node's arm is from where it stood, killed at rest and
while moving.

Each run on a fresh master with the package's descriptions and controllers
(config/moveit), joint states at the control rate (500 Hz), so that
consecutive samples are one cycle apart; the trajectories are those of
test/node/test_cell_hardware.py. --binary measures another build of
cell_hardware (an older one, to compare).

Usage (after the MoveIt lane's build, .build/ws_moveit; run with /usr/bin/python3):
  bench/hardware_faults.py [--runs 3] [--binary PATH]
"""
import argparse
import os
import signal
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
from arm import Joints  # noqa: E402
from harness import ROS_PYTHON, WALL_TIME_FORMAT, Master, Node, binary, end_all, wait_until  # noqa: E402
from simcell import START  # noqa: E402
from test_cell_hardware import ARM, CLIENT, CONTROLLERS, load_controllers, load_descriptions, moved, \
    samples  # noqa: E402

RATE = 500.0


class Run:
    """A master, cell_hardware and its controllers; end() ends them all."""

    def __init__(self, program):
        self.program = program
        self.master = Master()
        self.nodes = []
        load_descriptions(self.master)
        controllers = dict(CONTROLLERS)
        controllers["joint_state_controller"] = dict(controllers["joint_state_controller"], publish_rate=RATE)
        load_controllers(self.master, controllers)
        self.hardware = self.start_hardware()
        self.joints = Joints(self.master, "/joint_states", source="/cell_hardware", names=ARM)

    def node(self, argv, env=None):
        node = Node(self.master, argv, env)
        self.nodes.append(node)
        return node

    def start_hardware(self):
        hardware = self.node([self.program], env={"ROSCONSOLE_FORMAT": WALL_TIME_FORMAT})
        hardware.wait_for(lambda rs: any("controller manager at" in r.text for r in rs), 60, "cell_hardware")
        spawner = self.node(["rosrun", "controller_manager", "spawner", "joint_state_controller",
                             "panda_arm_controller"])
        wait_until(lambda: any("Started controllers" in line for line in spawner.lines), 60, "the controllers")
        return hardware

    def end(self):
        end_all([n.kill for n in self.nodes] + [self.joints.node.kill, self.master.stop])


def largest_step(steps, since):
    """The largest change of any joint between consecutive samples after `since`."""
    later = [q for t, q in steps if t > since]
    return max(abs(b - a) for before, after in zip(later, later[1:]) for a, b in zip(before, after))


def stall(program, seconds):
    run = Run(program)
    try:
        client = run.node([ROS_PYTHON, CLIENT, "panda_joint4", "1.0", "1.6"])
        wait_until(lambda: moved(run.joints, 3, 0.3), 60, "panda_joint4 moving")
        begun = time.monotonic()
        os.kill(run.hardware.proc.pid, signal.SIGSTOP)
        time.sleep(seconds)
        os.kill(run.hardware.proc.pid, signal.SIGCONT)
        client.wait_exit(60)
        time.sleep(1.0)
        return largest_step(samples(run.joints), begun - 0.1)
    finally:
        run.end()


def wall_to_monotonic(wall):
    return wall - (time.time() - time.monotonic())


def non_finite(program):
    """(s from the Error line to every joint at rest or None without one, largest move of a standing joint)."""
    run = Run(program)
    try:
        run.node([ROS_PYTHON, CLIENT, "panda_joint4", "1.0", "4.0"])
        wait_until(lambda: moved(run.joints, 3, 0.2), 60, "panda_joint4 moving")
        target = [float("nan")] + [START[i] + (0.3 if i != 3 else 0.6) for i in range(1, 7)]
        point = {"positions": target, "time_from_start": {"secs": 1, "nsecs": 0}}
        published = time.monotonic()
        run.node(["rostopic", "pub", "-1", "/panda_arm_controller/command", "trajectory_msgs/JointTrajectory",
                  yaml.safe_dump({"joint_names": ARM, "points": [point]}, default_flow_style=True)])
        time.sleep(4.0)
        faults = [t for t, r in run.hardware.stamped() if r.level == "ERROR"]
        steps = samples(run.joints)
        changes = [t for (t, q), (_, p) in zip(steps[1:], steps) if q != p]
        standing = max(abs(q[i] - START[i]) for t, q in steps if t > published for i in range(7) if i != 3)
        return (changes[-1] - wall_to_monotonic(faults[0]) if faults else None), standing
    finally:
        run.end()


def restart(program, moving):
    run = Run(program)
    try:
        client = run.node([ROS_PYTHON, CLIENT, "panda_joint4", "1.0", "2.0"])
        if moving:
            wait_until(lambda: moved(run.joints, 3, 0.3), 60, "panda_joint4 moving")
        else:
            client.wait_exit(60)
            time.sleep(0.5)
        run.hardware.proc.send_signal(signal.SIGKILL)
        killed = time.monotonic()
        run.hardware.wait_exit(10)
        stood = [q for t, q in samples(run.joints) if t < killed][-1]
        run.hardware = run.start_hardware()
        wait_until(lambda: any(t > killed for t, _ in samples(run.joints)), 30, "the restarted node's joint states")
        first = [q for t, q in samples(run.joints) if t > killed][0]
        return max(abs(a - b) for a, b in zip(stood, first))
    finally:
        run.end()


def figures(values):
    return " ".join("%.4f" % v for v in values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--binary", help="another build of cell_hardware")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.measure:
        command, env, label = workspace.sourced(platforms.MOVEIT, "cell_hardware")
        if command is None:
            print("cell_hardware: not measured: %s" % label)
            return 1
        print("cell_hardware: %s" % label, flush=True)
        extra = ["--binary", os.path.abspath(args.binary)] if args.binary else []
        return subprocess.run(command + [ROS_PYTHON, os.path.abspath(__file__), "--measure", "--runs",
                                         str(args.runs)] + extra, env=env).returncode

    program = args.binary or binary("cell_hardware")
    print("program: %s, %d runs each" % (program, args.runs), flush=True)
    for seconds in (0.5, 3.0):
        print("stall %.1f s: largest one-cycle step, rad: %s"
              % (seconds, figures(stall(program, seconds) for _ in range(args.runs))), flush=True)
    held = [non_finite(program) for _ in range(args.runs)]
    print("non-finite command: Error line to every joint at rest, s: %s; largest move of a standing joint, rad: %s"
          % (" ".join("-" if h is None else "%.3f" % h for h, _ in held), figures(s for _, s in held)), flush=True)
    for moving in (False, True):
        print("restart %s: offset, rad: %s" % ("moving" if moving else "at rest",
                                               figures(restart(program, moving) for _ in range(args.runs))),
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
