#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Prints each change of a goal's status on an action's status topic as one line,
"MONOTONIC_TIME GOAL_ID STATUS" (actionlib_msgs/GoalStatus numbers), the time on
the system's monotonic clock. With --source, only that publisher's messages
count (the node that owns the action). Prints "ready" once connected to a
publisher, and runs until it is killed.
Usage: status_watch.py TOPIC [--source NODE]
"""
import argparse
import sys
import time

import rospy
from actionlib_msgs.msg import GoalStatusArray
from topic_watch import from_source, watch


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("topic")
    parser.add_argument("--source")
    args = parser.parse_args(rospy.myargv()[1:])
    rospy.init_node("cellwork_status_watch", anonymous=True, disable_signals=True, disable_rosout=True)
    known = {}

    def received(msg):
        now = time.monotonic()
        if not from_source(msg, args.source):
            return
        for status in msg.status_list:
            if known.get(status.goal_id.id) != status.status:
                known[status.goal_id.id] = status.status
                sys.stdout.write("%.6f %s %d\n" % (now, status.goal_id.id, status.status))
                sys.stdout.flush()

    watch(args.topic, GoalStatusArray, received)


if __name__ == "__main__":
    main()
