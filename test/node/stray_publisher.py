#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""A node that publishes on topics it does not own, as any ROS node can: what a
motion program must not take for the arm's or its server's word. Publishes at
RATE Hz until it is killed; prints "ready" once its first message has gone to
at least one subscriber (and, for result and mirror, the goal it names).

  stray_publisher.py status_empty RATE
      empty actionlib_msgs/GoalStatusArray on /move_group/status
  stray_publisher.py result TYPE PREFIX RATE
      a SUCCEEDED result of TYPE (the action's result message: cellwork/MoveToPoseActionResult,
      moveit_msgs/MoveGroupActionResult) on /move_group/result for the active goal whose id
      starts with PREFIX, as /move_group reports it on /move_group/status
  stray_publisher.py mirror PREFIX RATE
      /move_group's last status array on /move_group/status, with that goal ACTIVE, also
      after /move_group has gone silent
  stray_publisher.py joints NAMES RATE
      sensor_msgs/JointState on /joint_states: the comma-separated joints, constant
"""
import sys
import threading
import time

import roslib.message
import rospy
from actionlib_msgs.msg import GoalStatus, GoalStatusArray
from sensor_msgs.msg import JointState

SERVER = "/move_group"


class ServerGoal:
    """The server's own status messages (by publisher), and the goal of PREFIX in them."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.lock = threading.Lock()
        self.last = None
        self.goal = None
        rospy.Subscriber(SERVER + "/status", GoalStatusArray, self.received, queue_size=100)

    def received(self, msg):
        if msg._connection_header.get("callerid") != SERVER:
            return
        with self.lock:
            self.last = msg
            for status in msg.status_list:
                if status.goal_id.id.startswith(self.prefix) and status.status == GoalStatus.ACTIVE:
                    self.goal = status

    def wait(self):
        while not rospy.is_shutdown():
            with self.lock:
                if self.goal is not None:
                    return self.goal
            time.sleep(0.005)


def empty_status():
    msg = GoalStatusArray()
    msg.header.stamp = rospy.Time.now()
    return msg


def main():
    argv = rospy.myargv()
    mode = argv[1]
    rate = float(argv[-1])
    rospy.init_node("cellwork_stray_publisher", anonymous=True, disable_signals=True)
    goal_text = ""
    if mode == "status_empty":
        pub = rospy.Publisher(SERVER + "/status", GoalStatusArray, queue_size=10)
        make = empty_status
    elif mode == "result":
        result_class = roslib.message.get_message_class(argv[2])
        pub = rospy.Publisher(SERVER + "/result", result_class, queue_size=10)
        goal = ServerGoal(argv[3]).wait()
        goal_text = " " + goal.goal_id.id

        def make():
            msg = result_class()
            msg.header.stamp = rospy.Time.now()
            msg.status.goal_id = goal.goal_id
            msg.status.status = GoalStatus.SUCCEEDED
            msg.status.text = "stray result"
            msg.result.error_code.val = 1
            return msg
    elif mode == "mirror":
        server = ServerGoal(argv[2])
        goal = server.wait()
        goal_text = " " + goal.goal_id.id
        pub = rospy.Publisher(SERVER + "/status", GoalStatusArray, queue_size=10)

        def make():
            with server.lock:
                msg = GoalStatusArray(status_list=[s for s in server.last.status_list
                                                   if s.goal_id.id != goal.goal_id.id])
            msg.header.stamp = rospy.Time.now()
            msg.status_list.append(GoalStatus(goal_id=goal.goal_id, status=GoalStatus.ACTIVE,
                                              text="stray mirror"))
            return msg
    elif mode == "joints":
        names = argv[2].split(",")
        pub = rospy.Publisher("/joint_states", JointState, queue_size=10)

        def make():
            return JointState(header=rospy.Header(stamp=rospy.Time.now()), name=names,
                              position=[0.02] * len(names), velocity=[0.0] * len(names))
    else:
        sys.exit("unknown mode %r" % mode)

    while pub.get_num_connections() == 0 and not rospy.is_shutdown():
        time.sleep(0.005)
    period = 1.0 / rate
    ready = False
    while not rospy.is_shutdown():
        pub.publish(make())
        if not ready:
            print("ready" + goal_text, flush=True)
            ready = True
        time.sleep(period)


if __name__ == "__main__":
    main()
