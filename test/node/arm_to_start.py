#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Brings the chain's arm back to the cell's start pose through its trajectory
controller, so that cases sharing a cell each move it the whole way to the
goal: one point, at rest, at most 1.2 rad/s and 1 rad/s^2 for any joint
(within the arm's limits, so that no joint lags beyond the path tolerance). Prints "at start" and exits 0 once the controller's goal has
succeeded; exits 1 with a line saying why otherwise.
Usage: arm_to_start.py
"""
import sys

import actionlib
import rospy
from actionlib_msgs.msg import GoalStatus
from control_msgs.msg import FollowJointTrajectoryAction, FollowJointTrajectoryGoal, JointTrajectoryControllerState
from trajectory_msgs.msg import JointTrajectoryPoint

from simcell import START

CONTROLLER = "/panda_arm_controller"
SPEED, ACCELERATION = 1.2, 1.0


def main():
    rospy.init_node("cellwork_test_arm_to_start", anonymous=True, disable_signals=True)
    state = rospy.wait_for_message(CONTROLLER + "/state", JointTrajectoryControllerState, timeout=60)
    client = actionlib.SimpleActionClient(CONTROLLER + "/follow_joint_trajectory", FollowJointTrajectoryAction)
    if not client.wait_for_server(rospy.Duration(60)):
        print("no server")
        return 1
    names = ["panda_joint%d" % n for n in range(1, 8)]
    current = dict(zip(state.joint_names, state.actual.positions))
    distance = max(abs(current[name] - q) for name, q in zip(names, START))
    # The controller's cubic from rest to rest peaks at 1.5 d/T and 6 d/T^2.
    duration = max(0.2, 1.5 * distance / SPEED, (6.0 * distance / ACCELERATION) ** 0.5)
    goal = FollowJointTrajectoryGoal()
    goal.trajectory.joint_names = names
    goal.trajectory.points = [JointTrajectoryPoint(positions=list(START), velocities=[0.0] * 7,
                                                   time_from_start=rospy.Duration(duration))]
    client.send_goal(goal)
    client.wait_for_result(rospy.Duration(60))
    if client.get_state() != GoalStatus.SUCCEEDED:
        print("not at start: goal state %d" % client.get_state())
        return 1
    print("at start")
    return 0


if __name__ == "__main__":
    sys.exit(main())
