#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Records topics for node tests.

Arguments: TOPIC:TYPE ..., e.g. /joint_states:sensor_msgs/JointState. Prints "ready"
once every topic has a publisher connected, then one JSON line per message,
{"topic": ..., "msg": {...}}, in the order of arrival; times and durations are
seconds.
"""
import json
import sys
import threading

import genpy
import roslib.message
import rospy


def plain(value):
    if isinstance(value, (genpy.Time, genpy.Duration)):
        return value.to_sec()
    if hasattr(value, "_slot_types"):
        return {name: plain(getattr(value, name)) for name in value.__slots__}
    if isinstance(value, bytes):
        return list(value)
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def main():
    rospy.init_node("cellwork_test_recorder", anonymous=True, disable_signals=True, disable_rosout=True)
    lock = threading.Lock()

    def record(topic):
        def callback(msg):
            line = json.dumps({"topic": topic, "msg": plain(msg)})
            with lock:
                sys.stdout.write(line + "\n")
                sys.stdout.flush()
        return callback

    subscribers = []
    for arg in sys.argv[1:]:
        topic, _, type_name = arg.partition(":")
        msg_class = roslib.message.get_message_class(type_name)
        if msg_class is None:
            sys.exit("unknown message type %s" % type_name)
        subscribers.append(rospy.Subscriber(topic, msg_class, record(topic), queue_size=10000))

    while not rospy.is_shutdown() and not all(s.get_num_connections() > 0 for s in subscribers):
        rospy.sleep(0.02)
    with lock:
        sys.stdout.write("ready\n")
        sys.stdout.flush()
    rospy.spin()


if __name__ == "__main__":
    main()
