#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Brings a shared cell back to a known state for the next case: no goal in
flight at move_group and the arm standing at HOME (the positions of the arm's
joints, panda_joint1..7, in order). Where that is not so already, it cancels
every goal, waits for the arm to stand, and moves it home: on the stand-in
with a given trajectory (cellwork/MoveToPose), on MoveIt with a joint goal of
move_group at full velocity scaling.
Prints "home already", or "homed" once done, and exits 0; on failure it prints
why and exits 1.
Usage: arm_home.py sim|moveit HOME
(HOME: seven comma-separated positions; "read" prints them, "at Q1,...,Q7", instead)
       arm_home.py sim|moveit serve
takes one HOME (or "read") a line on stdin and answers each with a line
"answer " and the line above ("failed: ..." included), for a cell that many
cases restore: one node all along, not one started for each case.
"""
import math
import sys
import threading
import time

import actionlib
import rospy
from actionlib_msgs.msg import GoalID, GoalStatus, GoalStatusArray
from sensor_msgs.msg import JointState

JOINTS = ["panda_joint%d" % n for n in range(1, 8)]
# Within this of HOME the arm is home (the stand-in takes a given trajectory
# from within 1e-3 rad of its state).
AT = 1e-3
# The arm stands when no joint changed by more than STANDING for STILL_FOR.
STANDING = 1e-6
STILL_FOR = 0.3
# The home motion's profile (a cosine): well below the Panda's limits
# (velocity 2.175 rad/s, the stand-in's acceleration bound 7.5 rad/s^2).
VELOCITY, ACCELERATION = 1.0, 3.0
STEP = 0.02
ACTIVE = (GoalStatus.PENDING, GoalStatus.ACTIVE, GoalStatus.PREEMPTING, GoalStatus.RECALLING)
DEADLINE = 60.0


class Failed(Exception):
    pass


class Cell:
    def __init__(self):
        self.lock = threading.Lock()
        self.positions = None
        self.changed = time.monotonic()
        self.statuses = None
        self.status_count = 0
        rospy.Subscriber("/joint_states", JointState, self.on_joints, queue_size=10)
        rospy.Subscriber("/move_group/status", GoalStatusArray, self.on_status, queue_size=10)
        # Not latched: a node that serves many restores would hand its last
        # cancel to every later subscriber, the programs' watches among them.
        self.cancel = rospy.Publisher("/move_group/cancel", GoalID, queue_size=1)

    def on_joints(self, msg):
        index = {n: i for i, n in enumerate(msg.name)}
        if any(n not in index or index[n] >= len(msg.position) for n in JOINTS):
            return
        q = [msg.position[index[n]] for n in JOINTS]
        with self.lock:
            if self.positions is None or max(abs(a - b) for a, b in zip(q, self.positions)) > STANDING:
                self.changed = time.monotonic()
            self.positions = q

    def on_status(self, msg):
        if msg._connection_header.get("callerid") != "/move_group":
            return
        with self.lock:
            self.statuses = [s.status for s in msg.status_list]
            self.status_count += 1

    def wait(self, predicate, what, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not rospy.is_shutdown():
            with self.lock:
                if predicate():
                    return
            time.sleep(0.01)
        fail("timed out after %.0f s waiting for %s (joints %s, goal statuses %s)"
             % (timeout, what, self.positions, self.statuses))

    def fresh_status(self):
        """Waits for a status message published after now; returns its statuses."""
        with self.lock:
            seen = self.status_count
        self.wait(lambda: self.status_count > seen, "move_group's status")
        return self.statuses

    def standing(self):
        return self.positions is not None and time.monotonic() - self.changed >= STILL_FOR


def fail(why):
    raise Failed(why)


def cosine_trajectory(start, goal):
    """Points from `start` to `goal` along a cosine profile within VELOCITY and ACCELERATION."""
    from trajectory_msgs.msg import JointTrajectory, JointTrajectoryPoint
    far = max(abs(g - s) for s, g in zip(start, goal))
    # Peak velocity far*pi/(2T), peak acceleration far*pi^2/(2T^2).
    length = max(0.2, far * math.pi / (2 * VELOCITY), math.sqrt(far * math.pi ** 2 / (2 * ACCELERATION)))
    steps = int(math.ceil(length / STEP))
    trajectory = JointTrajectory(joint_names=JOINTS)
    for i in range(steps + 1):
        t = length * i / steps
        s = (1 - math.cos(math.pi * t / length)) / 2
        point = JointTrajectoryPoint(positions=[a + (b - a) * s for a, b in zip(start, goal)])
        point.time_from_start = rospy.Duration(t)
        trajectory.points.append(point)
    return trajectory


CLIENTS = {}


def action_client(action_type):
    """The node's one client of move_group's action (a node that serves many restores keeps it)."""
    if action_type not in CLIENTS:
        CLIENTS[action_type] = actionlib.SimpleActionClient("/move_group", action_type)
    client = CLIENTS[action_type]
    if not client.wait_for_server(rospy.Duration(DEADLINE)):
        fail("no move_group action server")
    return client


def move_home_sim(start, home):
    from cellwork.msg import MoveToPoseAction, MoveToPoseGoal
    client = action_client(MoveToPoseAction)
    client.send_goal(MoveToPoseGoal(group="panda_arm", trajectory=cosine_trajectory(start, home)))
    return client


def move_home_moveit(home):
    from moveit_msgs.msg import Constraints, JointConstraint, MoveGroupAction, MoveGroupGoal
    client = action_client(MoveGroupAction)
    goal = MoveGroupGoal()
    request = goal.request
    request.group_name = "panda_arm"
    request.num_planning_attempts = 1
    request.allowed_planning_time = 5.0
    request.max_velocity_scaling_factor = 1.0
    request.max_acceleration_scaling_factor = 1.0
    request.start_state.is_diff = True
    request.goal_constraints = [Constraints(joint_constraints=[
        JointConstraint(joint_name=n, position=q, tolerance_above=AT / 2, tolerance_below=AT / 2, weight=1.0)
        for n, q in zip(JOINTS, home)])]
    goal.planning_options.plan_only = False
    goal.planning_options.planning_scene_diff.is_diff = True
    goal.planning_options.planning_scene_diff.robot_state.is_diff = True
    client.send_goal(goal)
    return client


def restore(cell, platform, home):
    """What `home` ("read", or the positions) asks of the cell; its answer line."""
    cell.wait(lambda: cell.positions is not None, "the arm's joint states")
    if home == "read":
        cell.wait(cell.standing, "the arm standing")
        return "at " + ",".join(repr(q) for q in cell.positions)
    home = [float(v) for v in home.split(",")]

    def at_home():
        return max(abs(a - b) for a, b in zip(cell.positions, home)) <= AT

    if not any(s in ACTIVE for s in cell.fresh_status()):
        cell.wait(cell.standing, "the arm standing")
        if at_home():
            return "home already"
    # Every goal cancelled (an empty id and stamp: all of them), then the arm home from where it stands.
    cell.wait(lambda: cell.cancel.get_num_connections() > 0, "move_group's cancel subscription")
    cell.cancel.publish(GoalID())
    cell.wait(lambda: not any(s in ACTIVE for s in (cell.statuses or [])), "every goal at move_group ended")
    # A second try where the first fails: a controller still ending the stop of
    # the case before may refuse the first (CONTROL_FAILED on the chain).
    for attempt in (1, 2):
        cell.wait(cell.standing, "the arm standing after the cancel")
        with cell.lock:
            start = list(cell.positions)
        client = move_home_sim(start, home) if platform == "sim" else move_home_moveit(home)
        if not client.wait_for_result(rospy.Duration(DEADLINE)):
            fail("the home motion did not end within %.0f s" % DEADLINE)
        if client.get_state() == GoalStatus.SUCCEEDED:
            break
        if attempt == 2:
            fail("the home motion ended with state %d twice: %s" % (client.get_state(), client.get_goal_status_text()))
    cell.wait(cell.standing, "the arm standing at home")
    with cell.lock:
        if not at_home():
            fail("the arm stands at %s, not at home %s" % (cell.positions, home))
    if any(s in ACTIVE for s in cell.fresh_status()):
        fail("another goal is in flight at move_group: statuses %s" % cell.statuses)
    return "homed"


def main():
    platform, command = rospy.myargv()[1:3]
    rospy.init_node("cellwork_arm_home", anonymous=True, disable_signals=True, disable_rosout=True)
    cell = Cell()
    if command != "serve":
        try:
            print(restore(cell, platform, command), flush=True)
        except Failed as failed:
            print("failed: %s" % failed, flush=True)
            sys.exit(1)
        return
    for line in sys.stdin:
        try:
            answer = restore(cell, platform, line.strip())
        except Failed as failed:
            answer = "failed: %s" % failed
        print("answer " + answer, flush=True)


if __name__ == "__main__":
    main()
