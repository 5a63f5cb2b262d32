#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Another client of the motion action: connects to /move_group/cancel, prints
"ready" once the server subscribes, and at SIGUSR1 sends one cancel of every
goal (an empty actionlib_msgs/GoalID), then prints "sent" and runs until it is
killed. Started before the motion, it cancels the motion the moment the test
asks, however long its own start took on a busy machine.
Usage: cancel_peer.py
"""
import signal
import sys
import threading
import time

import rospy
from actionlib_msgs.msg import GoalID


def main():
    rospy.init_node("cellwork_cancel_peer", anonymous=True, disable_signals=True, disable_rosout=True)
    pub = rospy.Publisher("/move_group/cancel", GoalID, queue_size=10)
    asked = threading.Event()
    signal.signal(signal.SIGUSR1, lambda *_: asked.set())
    while pub.get_num_connections() == 0:
        time.sleep(0.01)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    asked.wait()
    pub.publish(GoalID())
    sys.stdout.write("sent\n")
    sys.stdout.flush()
    while True:
        time.sleep(1.0)


if __name__ == "__main__":
    main()
