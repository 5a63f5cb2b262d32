#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Sends the chain's trajectory controller one goal, as MoveIt's simple
controller manager would: JOINT moves by DELTA rad in DURATION s from where the
arm stands (one point, at rest at its end), the other joints hold. Prints
"sent T" (T: the system's monotonic clock, comparable with time.monotonic() of
the test) once the controller has accepted it; with CANCEL_AFTER, cancels it that
many seconds later and prints "cancelled T"; then "result STATE ERROR_CODE".
Exits 0 once the goal has ended.
Usage: trajectory_client.py JOINT DELTA DURATION [CANCEL_AFTER]
"""
import sys
import time

import actionlib
import rospy
from actionlib_msgs.msg import GoalStatus
from control_msgs.msg import FollowJointTrajectoryAction, FollowJointTrajectoryGoal, JointTrajectoryControllerState
from trajectory_msgs.msg import JointTrajectoryPoint

CONTROLLER = "/panda_arm_controller"


def say(*fields):
    sys.stdout.write(" ".join(str(f) for f in fields) + "\n")
    sys.stdout.flush()


def main():
    joint, delta, duration = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    cancel_after = float(sys.argv[4]) if len(sys.argv) > 4 else None
    rospy.init_node("cellwork_test_trajectory_client", anonymous=True, disable_signals=True)
    state = rospy.wait_for_message(CONTROLLER + "/state", JointTrajectoryControllerState, timeout=60)
    client = actionlib.SimpleActionClient(CONTROLLER + "/follow_joint_trajectory", FollowJointTrajectoryAction)
    if not client.wait_for_server(rospy.Duration(60)):
        say("no server")
        return 1
    goal = FollowJointTrajectoryGoal()
    goal.trajectory.joint_names = list(state.joint_names)
    end = list(state.actual.positions)
    end[state.joint_names.index(joint)] += delta
    goal.trajectory.points = [JointTrajectoryPoint(positions=end, velocities=[0.0] * len(end),
                                                   time_from_start=rospy.Duration(duration))]
    client.send_goal(goal)
    while client.get_state() == GoalStatus.PENDING:
        time.sleep(0.001)
    say("sent", "%.6f" % time.monotonic())
    if cancel_after is not None:
        time.sleep(cancel_after)
        client.cancel_goal()
        say("cancelled", "%.6f" % time.monotonic())
    client.wait_for_result()
    say("result", client.get_state(), client.get_result().error_code)
    return 0


if __name__ == "__main__":
    sys.exit(main())
