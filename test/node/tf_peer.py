#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""A scriptable ROS peer for node tests.

Reads one JSON command per line on stdin and answers "ok <n>" on stdout once
the command is in effect:
  {"cmd": "set", "child": "panda_link1", "parent": "world", "t": [x, y, z], "q": [x, y, z, w],
   "age": 0.0}                                   publish a frame, stamped `age` s before the clock
  {"cmd": "set_all", "frames": [{"child": ..., ...}, ...]}  publish several, in effect together
  {"cmd": "drop", "child": "panda_link1"}        stop publishing a frame
  {"cmd": "static", "child": ..., "parent": ..., "t": ..., "q": ..., "age": 100.0}
                                                 latch a frame on /tf_static, as a state publisher does
  {"cmd": "pause"} / {"cmd": "resume"}           stop / go on publishing /tf (a publisher that freezes)
  {"cmd": "clock", "time": 1000.0, "factor": 1.0, "delay": 0.0}  publish /clock (below)
  {"cmd": "param", "name": "/use_sim_time", "value": true}
  {"cmd": "uint32", "topic": "/ns/topic", "data": 3, "subscribers": 1}
  {"cmd": "service", "name": "/ns/service"}      offer a service (roscpp/Empty)
Transforms in the table go out on /tf at 50 Hz (or the rate given as the
first argument), stamped with the peer's clock: the wall clock until a
"clock" command, then the simulated one, which goes out on /clock at the same
rate: from `time` on, advancing at `factor` times the wall clock (0: stopped),
after `delay` wall seconds in which the clock before it goes on. The loop runs
on the wall clock, so the peer never waits for a clock it drives itself; start
the peer before a test sets /use_sim_time.
"""
import json
import sys
import threading
import time

import rosgraph
import rosgraph_msgs.msg
import rospy
import tf2_msgs.msg
from geometry_msgs.msg import TransformStamped
from roscpp.srv import Empty, EmptyResponse
from std_msgs.msg import UInt32


def transform(stamp, parent, child, t, q):
    ts = TransformStamped()
    ts.header.stamp = stamp
    ts.header.frame_id = parent
    ts.child_frame_id = child
    (ts.transform.translation.x, ts.transform.translation.y, ts.transform.translation.z) = t
    (ts.transform.rotation.x, ts.transform.rotation.y, ts.transform.rotation.z, ts.transform.rotation.w) = q
    return ts


def main():
    rospy.init_node("cellwork_test_peer", anonymous=True, disable_signals=True)
    tf_pub = rospy.Publisher("/tf", tf2_msgs.msg.TFMessage, queue_size=100)
    static_pub = rospy.Publisher("/tf_static", tf2_msgs.msg.TFMessage, queue_size=100, latch=True)
    clock_pub = rospy.Publisher("/clock", rosgraph_msgs.msg.Clock, queue_size=10)
    table = {}
    statics = {}
    lock = threading.Lock()
    published = threading.Condition(lock)
    rounds = [0]
    paused = [False]
    # (simulated seconds at its start, factor, monotonic wall time of its start), in order of start
    clocks = []
    services = []
    uint_pubs = {}

    hz = float(sys.argv[1]) if len(sys.argv) > 1 else 50.0

    def clock_now():
        """The peer's time, and whether it is a simulated clock's."""
        wall = time.monotonic()
        while len(clocks) > 1 and clocks[1][2] <= wall:
            clocks.pop(0)
        if not clocks or clocks[0][2] > wall:
            return time.time(), False
        start, factor, since = clocks[0]
        return start + factor * (wall - since), True

    def publish_loop():
        period = 1.0 / hz
        next_round = time.monotonic()
        while not rospy.is_shutdown():
            with lock:
                now, simulated = clock_now()
                if simulated:
                    clock_pub.publish(rosgraph_msgs.msg.Clock(clock=rospy.Time.from_sec(now)))
                msg = tf2_msgs.msg.TFMessage()
                for (child, (parent, t, q, age)) in table.items():
                    msg.transforms.append(transform(rospy.Time.from_sec(now - age), parent, child, t, q))
                if msg.transforms and not paused[0]:
                    tf_pub.publish(msg)
                rounds[0] += 1
                published.notify_all()
            next_round += period
            time.sleep(max(0.0, next_round - time.monotonic()))

    threading.Thread(target=publish_loop, daemon=True).start()

    def after_two_rounds():
        # A change counts as in effect once it has gone out at least once.
        with lock:
            target = rounds[0] + 2
            while rounds[0] < target:
                published.wait(1.0)

    def frame(command):
        return (command.get("parent", "world"), tuple(command.get("t", (0.0, 0.0, 0.0))),
                tuple(command.get("q", (0.0, 0.0, 0.0, 1.0))), float(command.get("age", 0.0)))

    count = 0
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        kind = command["cmd"]
        if kind == "set":
            with lock:
                table[command["child"]] = frame(command)
            after_two_rounds()
        elif kind == "set_all":
            # One wait for them all: a slow peer's rounds are long.
            with lock:
                for each in command["frames"]:
                    table[each["child"]] = frame(each)
            after_two_rounds()
        elif kind == "drop":
            with lock:
                table.pop(command["child"], None)
            after_two_rounds()
        elif kind == "static":
            with lock:
                statics[command["child"]] = frame(command)
                now = clock_now()[0]
                static_pub.publish(tf2_msgs.msg.TFMessage(transforms=[
                    transform(rospy.Time.from_sec(now - age), parent, child, t, q)
                    for (child, (parent, t, q, age)) in statics.items()]))
            after_two_rounds()
        elif kind in ("pause", "resume"):
            with lock:
                paused[0] = kind == "pause"
            after_two_rounds()
        elif kind == "clock":
            with lock:
                clocks.append((float(command["time"]), float(command.get("factor", 1.0)),
                               time.monotonic() + float(command.get("delay", 0.0))))
            after_two_rounds()
        elif kind == "service":
            name = command["name"]
            services.append(rospy.Service(name, Empty, lambda request: EmptyResponse()))
            master = rosgraph.Master(rospy.get_name())
            deadline = time.monotonic() + 30
            while True:
                try:
                    master.lookupService(name)
                    break
                except rosgraph.MasterError:
                    if time.monotonic() > deadline:
                        print("error service %s not registered" % name, flush=True)
                        break
                    time.sleep(0.02)
        elif kind == "param":
            rospy.set_param(command["name"], command["value"])
        elif kind == "uint32":
            topic = command["topic"]
            if topic not in uint_pubs:
                uint_pubs[topic] = rospy.Publisher(topic, UInt32, queue_size=1000)
            pub = uint_pubs[topic]
            deadline = time.monotonic() + 30
            while pub.get_num_connections() < command.get("subscribers", 1):
                if time.monotonic() > deadline:
                    print("error no subscriber on " + topic, flush=True)
                    break
                time.sleep(0.02)
            pub.publish(UInt32(data=command["data"]))
        count += 1
        print("ok %d" % count, flush=True)
    rospy.signal_shutdown("stdin closed")


if __name__ == "__main__":
    main()
