#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Prints each sensor_msgs/JointState of a topic as one line: the receipt time
and the message's own stamp (the instant its state holds; the receipt time when
it has none), both on the system's monotonic clock (comparable with
time.monotonic() of the test), then the positions. Prints "ready" once connected
to a publisher, and runs until it is killed.
Usage: joint_watch.py TOPIC
"""
import sys
import time

import rospy
from sensor_msgs.msg import JointState


def main():
    rospy.init_node("cellwork_joint_watch", anonymous=True, disable_signals=True)

    def received(msg):
        now = time.monotonic()
        # The stamp is ROS time, the system clock here: under load the receipt
        # lags, the stamp still says when the arm was where the message says.
        stamp = msg.header.stamp.to_sec() - (time.time() - now) if not msg.header.stamp.is_zero() else now
        sys.stdout.write("%.6f %.6f %s\n" % (now, stamp, " ".join(repr(p) for p in msg.position)))
        sys.stdout.flush()

    sub = rospy.Subscriber(sys.argv[1], JointState, received, queue_size=1000, tcp_nodelay=True)
    while sub.get_num_connections() == 0 and not rospy.is_shutdown():
        time.sleep(0.01)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        time.sleep(1.0)


if __name__ == "__main__":
    main()
