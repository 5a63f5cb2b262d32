#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The parts of a cell that supervisor_watchdog watches, as small rospy nodes
that speak the actions' topics (goals as cellwork/MoveToPoseActionGoal: the
guard reads only the head that every action goal starts with).

  guard_cell.py supervisor NAME SUBSCRIBERS
      node NAME (a motion program): once SUBSCRIBERS nodes subscribe to
      /move_group/goal, sends one goal there and prints "sent ID"; runs until killed
  guard_cell.py server
      node move_group: lists each goal it is sent ACTIVE on /move_group/status
      (10 Hz) and sends the controller a goal for it, printing "forwarded ID";
      a cancel of a goal's id makes it PREEMPTED
  guard_cell.py controller
      node cell_hardware: lists each goal on
      /panda_arm_controller/follow_joint_trajectory/status ACTIVE (10 Hz);
      a cancel of its id prints "cancel ID T" (T: time.monotonic(), as the test's),
      the first time, and makes it PREEMPTED
"""
import sys
import threading
import time

import rospy
from actionlib_msgs.msg import GoalID, GoalStatus, GoalStatusArray
from cellwork.msg import MoveToPoseActionGoal

CONTROLLER = "/panda_arm_controller/follow_joint_trajectory"


def say(*fields):
    sys.stdout.write(" ".join(str(f) for f in fields) + "\n")
    sys.stdout.flush()


class ActionServer:
    """Goals of one action by id, their states on its status topic, cancels by id."""

    def __init__(self, ns, on_goal=None, on_cancel=None):
        self.lock = threading.Lock()
        self.goals = {}
        self.order = []
        self.on_goal = on_goal
        self.on_cancel = on_cancel
        self.status = rospy.Publisher(ns + "/status", GoalStatusArray, queue_size=10)
        rospy.Subscriber(ns + "/goal", MoveToPoseActionGoal, self.goal, queue_size=10)
        rospy.Subscriber(ns + "/cancel", GoalID, self.cancel, queue_size=10)

    def goal(self, msg):
        with self.lock:
            if msg.goal_id.id in self.goals:
                return
            self.goals[msg.goal_id.id] = GoalStatus.ACTIVE
            self.order.append(msg.goal_id)
        if self.on_goal:
            self.on_goal(msg)

    def cancel(self, msg):
        with self.lock:
            if self.goals.get(msg.id) != GoalStatus.ACTIVE:
                return
            self.goals[msg.id] = GoalStatus.PREEMPTED
        if self.on_cancel:
            self.on_cancel(msg.id)

    def publish_loop(self):
        while not rospy.is_shutdown():
            with self.lock:
                array = GoalStatusArray(status_list=[GoalStatus(goal_id=g, status=self.goals[g.id])
                                                     for g in self.order])
            array.header.stamp = rospy.Time.now()
            self.status.publish(array)
            time.sleep(0.1)


def main():
    mode = sys.argv[1]
    if mode == "supervisor":
        name, subscribers = sys.argv[2], int(sys.argv[3])
        rospy.init_node(name, disable_signals=True)
        pub = rospy.Publisher("/move_group/goal", MoveToPoseActionGoal, queue_size=10)
        while pub.get_num_connections() < subscribers:
            time.sleep(0.01)
        goal = MoveToPoseActionGoal()
        goal.header.stamp = rospy.Time.now()
        goal.goal_id.id = "%s-1-%.3f" % (rospy.get_name(), time.time())
        goal.goal_id.stamp = goal.header.stamp
        pub.publish(goal)
        say("sent", goal.goal_id.id)
        while True:
            time.sleep(1.0)
    elif mode == "server":
        rospy.init_node("move_group", disable_signals=True)
        to_controller = rospy.Publisher(CONTROLLER + "/goal", MoveToPoseActionGoal, queue_size=10)

        def forward(msg):
            goal = MoveToPoseActionGoal()
            goal.header.stamp = rospy.Time.now()
            goal.goal_id.id = "/move_group-%s" % msg.goal_id.id
            # The controller and the guard both get the goal before it is sent.
            while to_controller.get_num_connections() < 2 and not rospy.is_shutdown():
                time.sleep(0.01)
            to_controller.publish(goal)
            say("forwarded", goal.goal_id.id)

        server = ActionServer("/move_group", on_goal=lambda msg: threading.Thread(
            target=forward, args=(msg,), daemon=True).start())
        server.publish_loop()
    elif mode == "controller":
        rospy.init_node("cell_hardware", disable_signals=True)
        server = ActionServer(CONTROLLER, on_cancel=lambda goal_id: say("cancel", goal_id, "%.6f" % time.monotonic()))
        server.publish_loop()
    else:
        sys.exit("unknown mode %r" % mode)


if __name__ == "__main__":
    main()
