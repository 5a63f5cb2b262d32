#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Prints the latest transform TARGET <- SOURCE as "x y z qx qy qz qw" once
the transform tree has it (exit 1 after 30 s without it).
Usage: tf_lookup.py TARGET SOURCE
"""
import sys

import rospy
import tf2_ros


def main():
    target, source = sys.argv[1:3]
    rospy.init_node("cellwork_test_tf_lookup", anonymous=True, disable_signals=True)
    buffer = tf2_ros.Buffer()
    tf2_ros.TransformListener(buffer)
    try:
        t = buffer.lookup_transform(target, source, rospy.Time(0), rospy.Duration(30.0)).transform
    except tf2_ros.TransformException as ex:
        print("error %s" % ex)
        return 1
    print("%.12g %.12g %.12g %.12g %.12g %.12g %.12g" % (t.translation.x, t.translation.y, t.translation.z,
                                                        t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w))
    return 0


if __name__ == "__main__":
    sys.exit(main())
