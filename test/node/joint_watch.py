#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Prints each sensor_msgs/JointState of a topic as one line: the receipt time
on the system's monotonic clock (comparable with time.monotonic() of the test),
then the message's own stamp (the instant its state holds; the receipt time
when it has none) on the same clock, then the positions. Prints "ready" once
connected to a publisher, and runs until it is killed.

With --source, only the messages of that publisher (its node name, the
connection header's callerid) count; with --joints, only those joints, by
name and in that order, and a message that lacks one of them is skipped:
what any other node publishes on the topic is not the arm's state.
Usage: joint_watch.py TOPIC [--source NODE] [--joints NAME,NAME,...]
"""
import argparse
import sys
import time

import rospy
from sensor_msgs.msg import JointState
from topic_watch import from_source, watch


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("topic")
    parser.add_argument("--source")
    parser.add_argument("--joints")
    args = parser.parse_args(rospy.myargv()[1:])
    names = args.joints.split(",") if args.joints else None
    rospy.init_node("cellwork_joint_watch", anonymous=True, disable_signals=True)

    def received(msg):
        now = time.monotonic()
        if not from_source(msg, args.source):
            return
        positions = msg.position
        if names is not None:
            index = {n: i for i, n in enumerate(msg.name)}
            if any(n not in index or index[n] >= len(msg.position) for n in names):
                return
            positions = [msg.position[index[n]] for n in names]
        # The stamp is ROS time, the system clock here: under load the receipt
        # lags, the stamp still says when the arm was where the message says.
        stamp = msg.header.stamp.to_sec() - (time.time() - now) if not msg.header.stamp.is_zero() else now
        sys.stdout.write("%.6f %.6f %s\n" % (now, stamp, " ".join(repr(p) for p in positions)))
        sys.stdout.flush()

    watch(args.topic, JointState, received)


if __name__ == "__main__":
    main()
