# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The shared part of the watch helpers (joint_watch.py, status_watch.py): a
message counts only from the publisher named, and the watch tells the test
when it is connected."""
import sys
import time

import rospy


def from_source(msg, source):
    """Whether msg comes from the node source (None: from any), by its connection header's callerid."""
    return source is None or msg._connection_header.get("callerid") == source


def watch(topic, msg_type, received):
    """Subscribes received to topic, prints "ready" once connected to a publisher
    and runs until the process is killed."""
    sub = rospy.Subscriber(topic, msg_type, received, queue_size=1000, tcp_nodelay=True)
    while sub.get_num_connections() == 0 and not rospy.is_shutdown():
        time.sleep(0.01)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        time.sleep(1.0)
