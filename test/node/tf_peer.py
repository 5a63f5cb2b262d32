#!/usr/bin/env python3
"""A scriptable ROS peer for node tests.

Reads one JSON command per line on stdin and answers "ok <n>" on stdout once
the command is in effect:
  {"cmd": "set", "child": "panda_link1", "parent": "world", "t": [x, y, z], "q": [x, y, z, w]}
  {"cmd": "drop", "child": "panda_link1"}        stop publishing a frame
  {"cmd": "uint32", "topic": "/ns/topic", "data": 3, "subscribers": 1}
  {"cmd": "clock", "time": 1000.0, "factor": 1.0, "delay": 0.0}  publish /clock (below)
  {"cmd": "service", "name": "/ns/service"}      offer a service (roscpp/Empty)
Transforms in the table go out on /tf at 50 Hz (or the rate given as the
first argument) with the current time; a clock goes out on /clock at the same
rate: from `time` on, advancing at `factor` times the wall clock (0: stopped),
after `delay` wall seconds in which the clock before it goes on. The peer keeps
the wall clock itself, so start it before a test sets /use_sim_time.
"""
import json
import sys
import threading
import time

import rosgraph
import rospy
import tf2_msgs.msg
from geometry_msgs.msg import TransformStamped
from rosgraph_msgs.msg import Clock
from roscpp.srv import Empty, EmptyResponse
from std_msgs.msg import UInt32


def main():
    rospy.init_node("cellwork_test_peer", anonymous=True, disable_signals=True)
    tf_pub = rospy.Publisher("/tf", tf2_msgs.msg.TFMessage, queue_size=100)
    clock_pub = rospy.Publisher("/clock", Clock, queue_size=10)
    clocks = []  # (time, factor, wall time it begins), in order of beginning
    services = []
    table = {}
    lock = threading.Lock()
    published = threading.Condition(lock)
    rounds = [0]
    uint_pubs = {}

    hz = float(sys.argv[1]) if len(sys.argv) > 1 else 50.0

    def publish_loop():
        rate = rospy.Rate(hz)
        while not rospy.is_shutdown():
            with lock:
                now = rospy.Time.now()
                msg = tf2_msgs.msg.TFMessage()
                for (child, (parent, t, q)) in table.items():
                    ts = TransformStamped()
                    ts.header.stamp = now
                    ts.header.frame_id = parent
                    ts.child_frame_id = child
                    (ts.transform.translation.x, ts.transform.translation.y, ts.transform.translation.z) = t
                    (ts.transform.rotation.x, ts.transform.rotation.y,
                     ts.transform.rotation.z, ts.transform.rotation.w) = q
                    msg.transforms.append(ts)
                if msg.transforms:
                    tf_pub.publish(msg)
                wall = time.monotonic()
                while len(clocks) > 1 and clocks[1][2] <= wall:
                    clocks.pop(0)
                if clocks and clocks[0][2] <= wall:
                    start, factor, since = clocks[0]
                    clock_pub.publish(Clock(clock=rospy.Time.from_sec(start + factor * (wall - since))))
                rounds[0] += 1
                published.notify_all()
            rate.sleep()

    threading.Thread(target=publish_loop, daemon=True).start()

    def after_two_rounds():
        # A change counts as in effect once it has gone out at least once.
        with lock:
            target = rounds[0] + 2
            while rounds[0] < target:
                published.wait(1.0)

    count = 0
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        kind = command["cmd"]
        if kind == "set":
            with lock:
                table[command["child"]] = (command.get("parent", "world"),
                                           tuple(command.get("t", (0.0, 0.0, 0.0))),
                                           tuple(command.get("q", (0.0, 0.0, 0.0, 1.0))))
            after_two_rounds()
        elif kind == "drop":
            with lock:
                table.pop(command["child"], None)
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
        elif kind == "uint32":
            topic = command["topic"]
            if topic not in uint_pubs:
                uint_pubs[topic] = rospy.Publisher(topic, UInt32, queue_size=1000)
            pub = uint_pubs[topic]
            deadline = rospy.Time.now() + rospy.Duration(30)
            while pub.get_num_connections() < command.get("subscribers", 1):
                if rospy.Time.now() > deadline:
                    print("error no subscriber on " + topic, flush=True)
                    break
                rospy.sleep(0.02)
            pub.publish(UInt32(data=command["data"]))
        count += 1
        print("ok %d" % count, flush=True)
    rospy.signal_shutdown("stdin closed")


if __name__ == "__main__":
    main()
