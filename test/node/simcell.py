# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The simulated cell for node tests: sim_cell.launch beside a test master, and
planning_client_test_probe, which drives the planning client against it and
prints one "key values..." line per observation (poses are "x y z qx qy qz qw"
in the world frame).
"""
import json
import math
import os

import yaml

from harness import REPO, ROS_PYTHON, Node, binary, wait_until

START = (0.0, -math.pi / 4, 0.0, -3 * math.pi / 4, 0.0, math.pi / 2, math.pi / 4)
FIXED_GOAL = (0.4, -0.4, 0.9, 0.0, 0.0, 0.0, 1.0)
NEAR_GOAL = (0.5, 0.3, 0.4, 1.0, 0.0, 0.0, 0.0)  # flange pointing down, well within reach
NAN = float("nan")
LINKS = ["panda_link%d" % n for n in range(9)]

FEEDBACK = ("/move_group/feedback", "cellwork/MoveToPoseActionFeedback")
RESULT = ("/move_group/result", "cellwork/MoveToPoseActionResult")
JOINT_STATES = ("/joint_states", "sensor_msgs/JointState")
MARKERS = ("/move_group/markers", "visualization_msgs/MarkerArray")

SERVER_LOGGER = "ros.cellwork.move_group"
CLIENT_LOGGER = "ros.cellwork.move_group_interface"
SCENE_LOGGER = "ros.cellwork.planning_scene_interface"

SUCCESS = 1
FAILURE = 99999
PREEMPTED = -7
INVALID_GROUP_NAME = -15
INVALID_ROBOT_STATE = -17
INVALID_LINK_NAME = -18
INVALID_GOAL_CONSTRAINTS = -16
NO_IK_SOLUTION = -31


class Probe:
    """A finished planning_client_probe run."""

    def __init__(self, node, status):
        self.node = node
        self.status = status
        self.values = {}
        for line in node.lines:
            key, _, rest = line.partition(" ")
            self.values.setdefault(key, []).append(rest.split())

    def one(self, key):
        assert key in self.values, "no %r line; output:\n%s" % (key, self.node.output())
        return self.values[key][0]

    def code(self, key="code"):
        return int(self.one(key)[0])

    def pose(self, key, link):
        for fields in self.values.get(key, []):
            if fields[0] == link:
                return [float(v) for v in fields[1:]]
        raise AssertionError("no %s pose of %s; output:\n%s" % (key, link, self.node.output()))


def start_probe(master, *args):
    return Node(master, [binary("planning_client_test_probe")] + [str(a) for a in args])


def probe(master, *args, timeout=60):
    node = start_probe(master, *args)
    try:
        return Probe(node, node.wait_exit(timeout))
    finally:
        node.kill()


class Recorder:
    """topic_recorder.py beside the master: the messages of some topics, in order of arrival."""

    def __init__(self, master, *topics):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "topic_recorder.py")
        self.node = Node(master, [ROS_PYTHON, script] + ["%s:%s" % t for t in topics])
        try:
            wait_until(self._ready, 30, "the recorder to connect to %s" % ", ".join(t[0] for t in topics))
        except AssertionError:
            self.stop()
            raise

    def _ready(self):
        if self.node.proc.poll() is not None:
            raise AssertionError("topic_recorder.py exited; output:\n%s" % self.node.output())
        return "ready" in self.node.lines

    def messages(self, topic):
        out = []
        for line in self.node.lines:
            if line.startswith("{"):
                record = json.loads(line)
                if record["topic"] == topic[0]:
                    out.append(record["msg"])
        return out

    def feedback_states(self):
        """The feedback states of each goal, goals in the order of their first feedback."""
        goals = {}
        for msg in self.messages(FEEDBACK):
            goals.setdefault(msg["status"]["goal_id"]["id"], []).append(msg["feedback"]["state"])
        return list(goals.values())

    def wait_for_idle(self, goals, timeout=30):
        """Waits until `goals` goals have reported feedback and the last one is IDLE."""
        def idle():
            states = self.feedback_states()
            return len(states) >= goals and states[goals - 1][-1:] == ["IDLE"]
        wait_until(idle, timeout, "IDLE feedback of goal %d; seen %r" % (goals, self.feedback_states()))

    def stop(self):
        self.node.kill()


def markers_by_key(array):
    return {(m["ns"], m["id"]): m for m in array["markers"]}


ADD, DELETE = 0, 2
ARROW, SPHERE, LINE_STRIP = 0, 2, 4


def launch_cell(master, *args):
    # The stand-in move_group, also where the programs are built against MoveIt.
    node = Node(master, ["roslaunch", "cellwork", "sim_cell.launch", "platform:=sim"] + list(args))
    try:
        wait_for_record(node, SERVER_LOGGER, "Ready to plan and execute", 60)
    except AssertionError:
        stop_cell(node)
        raise
    return node


def stop_cell(node):
    # roslaunch puts its nodes in sessions of their own: only its SIGINT ends them.
    try:
        node.interrupt(30)
    finally:
        node.kill()


def wait_for_record(node, logger, text, timeout):
    def logged():
        if node.proc.poll() is not None:
            raise AssertionError("%s exited with %s; output:\n%s"
                                 % (node.argv[0], node.proc.returncode, node.output()))
        return any(r.text == text for r in node.records(logger))
    wait_until(logged, timeout, "%s: %r" % (logger, text))


def distance(a, b):
    return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))


def rotation_angle(q1, q2):
    # From the chord between the unit quaternions: well conditioned near zero, unlike acos.
    sign = 1.0 if sum(x * y for x, y in zip(q1, q2)) >= 0 else -1.0
    chord = math.sqrt(sum((x - sign * y) ** 2 for x, y in zip(q1, q2)))
    return 4.0 * math.asin(min(1.0, chord / 2.0))


def start_move_group(master, peer):
    """The stand-in move_group alone, without the state publisher, so that the test publishes the transforms."""
    with open(os.path.join(REPO, "urdf", "panda.urdf")) as f:
        peer.param("/robot_description", f.read())
    with open(os.path.join(REPO, "config", "panda_arm.yaml")) as f:
        peer.param("/move_group", yaml.safe_load(f))
    node = Node(master, [binary("sim_move_group"), "__name:=move_group"])
    try:
        wait_for_record(node, SERVER_LOGGER, "Ready to plan and execute", 60)
    except AssertionError:
        node.kill()
        raise
    return node
