#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Load on real move_group: CLIENTS threads calling /compute_ik back to back for
SECONDS, each on a pose below the base (no solution: inverse kinematics searches
to its 0.05 s time limit). Prints "ready" as every client sends its first
call (with "cue": "connected" once the service is there, and the clients
start at a line on stdin), and when done one line of the load achieved:
  clients N calls N answered N refused N failed N
calls: requests sent; answered: responses; refused: responses with an error code
other than SUCCESS or NO_IK_SOLUTION; failed: calls that got no response.
Usage: ik_flood.py CLIENTS SECONDS [cue]
"""
import sys
import threading
import time

import rospy
from moveit_msgs.msg import MoveItErrorCodes
from moveit_msgs.srv import GetPositionIK, GetPositionIKRequest

SERVICE = "/compute_ik"
EXPECTED = (MoveItErrorCodes.SUCCESS, MoveItErrorCodes.NO_IK_SOLUTION)


def request():
    r = GetPositionIKRequest()
    r.ik_request.group_name = "panda_arm"
    r.ik_request.pose_stamped.header.frame_id = "panda_link0"
    r.ik_request.pose_stamped.pose.position.z = -0.3
    r.ik_request.pose_stamped.pose.orientation.w = 1.0
    r.ik_request.timeout = rospy.Duration(0.05)
    return r


def main():
    clients, seconds = int(sys.argv[1]), float(sys.argv[2])
    on_cue = sys.argv[3:4] == ["cue"]
    rospy.init_node("cellwork_ik_flood", anonymous=True, disable_signals=True, disable_rosout=True)
    rospy.wait_for_service(SERVICE, 60)
    if on_cue:
        # Connected but idle until the cue: the load then starts at once.
        print("connected", flush=True)
        if not sys.stdin.readline():
            return
    lock = threading.Lock()
    counts = {"calls": 0, "answered": 0, "refused": 0, "failed": 0}
    started = threading.Barrier(clients + 1)
    end = [None]

    def count(key):
        with lock:
            counts[key] += 1

    def client():
        proxy = rospy.ServiceProxy(SERVICE, GetPositionIK, persistent=True)
        started.wait()
        while time.monotonic() < end[0]:
            count("calls")
            try:
                code = proxy(request()).error_code.val
                count("answered")
                if code not in EXPECTED:
                    count("refused")
            except (rospy.ServiceException, OSError):
                count("failed")
                proxy = rospy.ServiceProxy(SERVICE, GetPositionIK, persistent=True)

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    end[0] = time.monotonic() + seconds
    started.wait()
    print("ready", flush=True)
    for t in threads:
        t.join()
    print("clients %d calls %d answered %d refused %d failed %d"
          % (clients, counts["calls"], counts["answered"], counts["refused"], counts["failed"]), flush=True)


if __name__ == "__main__":
    main()
