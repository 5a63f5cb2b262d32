#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Sends SIGINT to a process at a moment of its motion's goal (id starting with
PREFIX; on MoveIt not a plan-only goal, which plan() sends), as soon as this node sees it:
  sent     the goal arrives on /move_group/goal
  active   /move_group reports that goal ACTIVE on /move_group/status
Prints "ready" once subscribed, then "interrupted MONOTONIC_TIME GOAL_ID" and exits.
Usage: goal_interrupt.py sent|active PID PREFIX GOAL_TYPE
(GOAL_TYPE: the action's goal message, cellwork/MoveToPoseActionGoal or
moveit_msgs/MoveGroupActionGoal)
"""
import os
import signal
import sys
import threading
import time

import roslib.message
import rospy
from actionlib_msgs.msg import GoalStatus, GoalStatusArray


def main():
    moment, pid, prefix, goal_type = rospy.myargv()[1:5]
    rospy.init_node("cellwork_goal_interrupt", anonymous=True, disable_signals=True, disable_rosout=True)
    done = threading.Event()
    lock = threading.Lock()

    def interrupt(goal_id):
        with lock:
            if done.is_set():
                return
            os.kill(int(pid), signal.SIGINT)
            print("interrupted %.6f %s" % (time.monotonic(), goal_id), flush=True)
            done.set()

    motions = set()

    def on_goal(msg):
        options = getattr(msg.goal, "planning_options", None)
        if not msg.goal_id.id.startswith(prefix) or (options is not None and options.plan_only):
            return
        with lock:
            motions.add(msg.goal_id.id)
        if moment == "sent":
            interrupt(msg.goal_id.id)

    def on_status(msg):
        if msg._connection_header.get("callerid") != "/move_group":
            return
        for status in msg.status_list:
            with lock:
                ours = status.goal_id.id in motions
            if ours and status.status == GoalStatus.ACTIVE:
                interrupt(status.goal_id.id)

    if moment not in ("sent", "active"):
        sys.exit("unknown moment %r" % moment)
    subs = [rospy.Subscriber("/move_group/goal", roslib.message.get_message_class(goal_type), on_goal,
                             queue_size=10, tcp_nodelay=True)]
    if moment == "active":
        subs.append(rospy.Subscriber("/move_group/status", GoalStatusArray, on_status, queue_size=10,
                                     tcp_nodelay=True))
    while any(sub.get_num_connections() == 0 for sub in subs) and not rospy.is_shutdown():
        time.sleep(0.005)
    print("ready", flush=True)
    done.wait()


if __name__ == "__main__":
    main()
