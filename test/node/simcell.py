"""The simulated cell for node tests: sim_cell.launch beside a test master, and
planning_client_test_probe, which drives the planning client against it and
prints one "key values..." line per observation (poses are "x y z qx qy qz qw"
in the world frame).
"""
import math
import os

import yaml

from harness import REPO, Node, binary, wait_until

START = (0.0, -math.pi / 4, 0.0, -3 * math.pi / 4, 0.0, math.pi / 2, math.pi / 4)
FIXED_GOAL = (0.4, -0.4, 0.9, 0.0, 0.0, 0.0, 1.0)
NEAR_GOAL = (0.5, 0.3, 0.4, 1.0, 0.0, 0.0, 0.0)  # flange pointing down, well within reach
NAN = float("nan")
LINKS = ["panda_link%d" % n for n in range(9)]

SERVER_LOGGER = "ros.cellwork.move_group"
CLIENT_LOGGER = "ros.cellwork.move_group_interface"
SCENE_LOGGER = "ros.cellwork.planning_scene_interface"

SUCCESS = 1
FAILURE = 99999
PREEMPTED = -7
INVALID_GROUP_NAME = -15
INVALID_ROBOT_STATE = -17
INVALID_LINK_NAME = -18
INVALID_GOAL_CONSTRAINTS = -23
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
    return Probe(node, node.wait_exit(timeout))


def launch_cell(master, *args):
    node = Node(master, ["roslaunch", "cellwork", "sim_cell.launch"] + list(args))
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
