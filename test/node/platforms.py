# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The platforms the motion programs run on in node tests: the stand-in
move_group (sim_cell.launch platform:=sim, programs built on the stand-in
planning client) and real MoveIt (programs built against MoveIt's planning
interface), whose move_group executes its trajectories on the chain (the arm
under ros_control: cell_hardware, joint_state_controller and the trajectory
controller) or on MoveIt's fake controllers.

CELLWORK_PLATFORM picks one ("sim", the default, or "moveit"): the platform the
binaries under test are built for. They come from CELLWORK_DEVEL as everywhere
(harness.binary). On MoveIt, CELLWORK_MOVEIT_CONFIG picks the configuration:
"cellwork" (the default), the package's own (config/moveit, launch/moveit), or a
Panda MoveIt config package such as moveit_resources_panda_moveit_config.
On the package's own configuration CELLWORK_MOVEIT_CONTROLLERS picks the
controllers, "ros_control" or "fake" (default: CELLWORK_CONTROLLERS, what the
workspace was built with); platform.controllers says which (None on the stand-in;
"fake" on a Panda MoveIt config package, whose demo has only those).

A platform starts a fresh cell of a given kind beside a test master:
  "default"      the arm at its start pose, the goal (0.4, -0.4, 0.9) reachable
  "unreachable"  the goal cannot be reached (sim: beyond a reach limit;
                 MoveIt: inside a box added to the planning scene)
  "other_group"  no planning group "panda_arm", so the interface throws
  "no_server"    what a client needs before move_group runs, but no move_group
  "slow"         as "default", but the motion takes 10 s or more and the arm's
                 joint states come at 100 Hz along it, for tests that interrupt
                 the motion and time the stop; the arm stays where they stop it
It also tells what differs in the clients' own lines: when a program has
connected to move_group and when it is waiting for it; and on which topic the
arm's joint states arrive (joint_states), whether they go on when move_group
stops, and how long the arm may take to stand still once stopped.
"""
import os
import shutil
import xmlrpc.client

import yaml

from harness import REPO, ROS_PYTHON, Node, wait_until
from simcell import CLIENT_LOGGER, launch_cell, stop_cell

SIM, MOVEIT = "sim", "moveit"
BOTH = (SIM, MOVEIT)
ROS_CONTROL, FAKE = "ros_control", "fake"
# Rows of a RUNS_ON table for one kind of MoveIt cell: the chain, or fake controllers.
CHAIN, MOVEIT_FAKE = MOVEIT + ":" + ROS_CONTROL, MOVEIT + ":" + FAKE
HERE = os.path.dirname(os.path.abspath(__file__))

NODE_NAMES = {"pose_mover": "/Pose_Mover", "cell_audit": "/WM_TEST_NODE"}


def current_name():
    name = os.environ.get("CELLWORK_PLATFORM", SIM)
    if name not in BOTH:
        raise ValueError("CELLWORK_PLATFORM=%r: expected one of %s" % (name, ", ".join(BOTH)))
    return name


def current():
    return {SIM: SimPlatform, MOVEIT: MoveItPlatform}[current_name()]()


def current_rows():
    """The RUNS_ON rows the platform under test runs: its name, and on MoveIt also
    its name with its controllers (CHAIN or MOVEIT_FAKE)."""
    platform = current()
    return {platform.name} | ({platform.name + ":" + platform.controllers} if platform.controllers else set())


def master_api(master):
    return xmlrpc.client.ServerProxy(master.uri)


def set_param(master, name, value):
    code, message, _ = master_api(master).setParam("/cellwork_test", name, value)
    assert code == 1, message


def subscribed(master, node_name, topic):
    code, message, state = master_api(master).getSystemState("/cellwork_test")
    assert code == 1, message
    return any(t == topic and node_name in nodes for t, nodes in state[1])


def action_subscribed(master, program):
    """Whether the program's action client has registered its subscriptions of move_group's action topics."""
    return all(subscribed(master, NODE_NAMES[program], "/move_group/" + topic)
               for topic in ("status", "feedback", "result"))


def published(master, topic):
    code, message, state = master_api(master).getSystemState("/cellwork_test")
    assert code == 1, message
    return any(t == topic and nodes for t, nodes in state[0])


def controllers_running(master, names):
    """Whether controller_manager says each of `names` is running."""
    node = Node(master, [ROS_PYTHON, shutil.which("rosservice"), "call", "/controller_manager/list_controllers"])
    try:
        if node.wait_exit(60) != 0:
            return False
    finally:
        node.kill()
    listed = yaml.safe_load(node.output().split("\n---")[0]) or {}
    running = {c["name"] for c in listed.get("controller", []) if c["state"] == "running"}
    return set(names) <= running


def registered(master, node_name):
    """Whether the master still lists the node as publisher, subscriber or service provider, or knows its address."""
    proxy = master_api(master)
    code, message, state = proxy.getSystemState("/cellwork_test")
    assert code == 1, message
    listed = any(node_name in nodes for kind in state for _, nodes in kind)
    return listed or proxy.lookupNode("/cellwork_test", node_name)[0] == 1


class Cell:
    """A started cell; stop() ends every process of it."""

    def __init__(self, node=None):
        self.node = node

    def stop(self):
        if self.node is not None:
            stop_cell(self.node)


class SimPlatform:
    name = SIM
    controllers = None
    # An interrupted program ends this long after the interrupt at the latest:
    # within a second (doc/faults.md), three times that on a busy machine (its
    # unregistering at the master: 2.35 s was seen on four saturated cores).
    end_within = 3.0
    # The stand-in server publishes them itself.
    @staticmethod
    def joint_states_outlive_server(fault):
        return False

    # Its motion is the server's own: it stops with the server.
    @staticmethod
    def arm_stops_with_server(fault):
        return True

    # The stand-in stops the arm in its next execution cycle.
    stop_within = 0.2

    @staticmethod
    def cell_running(master):
        """Whether every process of the cell has started (a signal may end it in order)."""
        return published(master, "/joint_states")

    # robot_state_publisher's input, published by sim_move_group (at its execution_rate, 100 Hz, along a motion).
    joint_states = "/joint_states"

    def start_cell(self, master, kind, tmp_path):
        if kind == "no_server":
            return Cell()
        if kind == "default":
            return Cell(launch_cell(master))
        if kind == "unreachable":
            return Cell(launch_cell(master, "unreachable:=true"))
        if kind == "other_group":
            return Cell(launch_cell(master, "config:=%s" % self._config(tmp_path, "name: panda_arm", "name: panda_other")))
        if kind == "slow":
            # A fifth of the usual speed: a motion of about 16 s.
            return Cell(launch_cell(master, "config:=%s" % self._config(tmp_path, "velocity_scaling: 0.5",
                                                                         "velocity_scaling: 0.1")))
        raise ValueError(kind)

    @staticmethod
    def _config(tmp_path, old, new):
        """The group config with one line changed, as a file in tmp_path."""
        config = open(os.path.join(REPO, "config", "panda_arm.yaml")).read()
        assert old in config, old
        path = tmp_path / ("panda_arm_%s.yaml" % new.replace(": ", "_"))
        path.write_text(config.replace(old, new))
        return path

    def connected(self, master, node, program):
        # The client finishes its action connection in the background: a signal
        # while roscpp still registers those topics can leave one registered
        # after the node has gone (roscpp does not retry once shutdown began).
        return (any(r.text.startswith("Connected") for r in node.records(CLIENT_LOGGER)) and
                action_subscribed(master, program))

    def waiting(self, master, node, program):
        # As connected(): its action topics registered too.
        return (any(r.text.startswith("Waiting for") for r in node.records(CLIENT_LOGGER)) and
                action_subscribed(master, program))


class MoveItPlatform:
    name = MOVEIT
    # MoveIt's interface takes its own time to shut down (its threads and
    # connections): on two loaded cores 1.06 s was seen; its margin as on the stand-in.
    end_within = 3.0
    # From cell_hardware (joint_state_controller) on the chain; else
    # joint_state_publisher, fed by the fake controller.
    joint_states = "/joint_states"
    OWN = "cellwork"
    CELL = os.path.join(REPO, "launch", "moveit", "cell.launch")
    DEMO = os.path.join(HERE, "moveit_demo.launch")
    INTERFACE_LOGGER = "ros.moveit_ros_planning_interface.move_group_interface"
    READY = "You can start planning now!"
    # The spawner's line once both controllers of the chain run.
    CONTROLLERS_STARTED = "Started controllers: joint_state_controller, panda_arm_controller"
    # The trajectory controller's stop_trajectory_duration (config/moveit/ros_controllers.yaml).
    STOP_TRAJECTORY_DURATION = 0.5
    # "cellwork", or a Panda MoveIt config package with the launch files of the
    # Panda MoveIt demo (moveit_resources_panda_moveit_config; panda_moveit_config on Melodic).
    CONFIG = os.environ.get("CELLWORK_MOVEIT_CONFIG", OWN)

    def __init__(self):
        if self.CONFIG != self.OWN:
            self.controllers = FAKE
            return
        self.controllers = os.environ.get("CELLWORK_MOVEIT_CONTROLLERS", os.environ.get("CELLWORK_CONTROLLERS", FAKE))
        if self.controllers not in (ROS_CONTROL, FAKE):
            raise ValueError("CELLWORK_MOVEIT_CONTROLLERS=%r: expected %s or %s" % (self.controllers, ROS_CONTROL, FAKE))

    def joint_states_outlive_server(self, fault):
        """Whether the arm's joint states go on when move_group stops ("stopped")
        or dies ("killed"): cell_hardware's, and joint_state_publisher's (the last
        positions of the fake controller), do; but the package's own cell
        requires move_group, as the simulated cell does, so there roslaunch ends
        the whole cell when it dies."""
        return fault == "stopped" or self.CONFIG != self.OWN

    def arm_stops_with_server(self, fault):
        """Whether the arm stops when move_group stops or dies mid-motion: the
        fake controller runs inside move_group; the trajectory controller of the
        chain goes on to the end of the trajectory it was given."""
        return self.controllers == FAKE

    def cell_running(self, master):
        """Whether every process of the cell has started: on the chain also the
        spawner, done once both controllers run (a signal while it still loads
        them ends it with rospy's traceback)."""
        return published(master, "/joint_states") and (
            self.controllers != ROS_CONTROL or controllers_running(master, ["joint_state_controller",
                                                                            "panda_arm_controller"]))

    @property
    def stop_within(self):
        """How long after an interrupt the arm may still move: on the chain the
        trajectory controller's stop takes its stop_trajectory_duration."""
        return 0.2 + (self.STOP_TRAJECTORY_DURATION if self.controllers == ROS_CONTROL else 0.0)

    def start_cell(self, master, kind, tmp_path):
        if kind not in ("default", "unreachable", "other_group", "no_server", "slow"):
            raise ValueError(kind)
        own = self.CONFIG == self.OWN
        if own:
            # The simulated cell as users start it (its platform from the workspace's setup
            # file), where it can be; cell.launch for the variants.
            argv = (["roslaunch", "cellwork", "sim_cell.launch"]
                    if kind in ("default", "unreachable") else ["roslaunch", self.CELL])
            argv.append("controllers:=%s" % self.controllers)
        else:
            argv = ["roslaunch", self.DEMO, "config:=%s" % self.CONFIG]
        if kind == "no_server":
            node = Node(master, argv + ["move_group:=false"])
            try:
                wait_until(lambda: self._has_param(master, node, "/robot_description_semantic"), 60,
                           "the Panda descriptions")
            except BaseException:
                stop_cell(node)
                raise
            return Cell(node)
        if kind == "other_group":
            srdf = tmp_path / "panda_other.srdf"
            srdf.write_text(self._srdf().replace('"panda_arm"', '"panda_other"'))
            argv.append("srdf:=%s" % srdf)
        elif kind == "slow":
            # Motions of 10 s and more, and the joint states at 100 Hz along them. The
            # Panda demo's velocity scaling of 0.1 already gives such motions, but its
            # fake controller and joint_state_publisher update at 10 Hz by default,
            # too coarse to time a stop; the package's own cell runs at 100 Hz.
            argv.append("velocity_scaling:=0.1" if own else "state_rate:=100")
        node = Node(master, argv)
        try:
            wait_until(lambda: self._ready(node), 120, "move_group (%s, %s controllers): %r and the controllers "
                       "started" % (self.CONFIG, self.controllers, self.READY))
            if kind == "unreachable":
                block = Node(master, [ROS_PYTHON, os.path.join(HERE, "moveit_block.py")])
                try:
                    assert block.wait_exit(60) == 0, block.output()
                finally:
                    block.kill()
        except BaseException:
            stop_cell(node)
            raise
        return Cell(node)

    def connected(self, master, node, program):
        return any(r.text.startswith("Ready to take commands for planning group panda_arm")
                   for r in node.records(self.INTERFACE_LOGGER))

    def waiting(self, master, node, program):
        # MoveIt waits for move_group silently, once its action client has
        # registered its topics (the goal and cancel publishers, then these).
        return action_subscribed(master, program)

    def _srdf(self):
        if self.CONFIG == self.OWN:
            return open(os.path.join(REPO, "config", "moveit", "panda.srdf")).read()
        import rospkg
        path = os.path.join(rospkg.RosPack().get_path(self.CONFIG), "config", "panda.srdf")
        return open(path).read()

    def _ready(self, node):
        # move_group prints this line itself, not through rosconsole; the spawner its own through rospy.
        if node.proc.poll() is not None:
            raise AssertionError("roslaunch exited with %s; output:\n%s" % (node.proc.returncode, node.output()))
        lines = node.lines
        return self.READY in lines and (self.controllers != ROS_CONTROL or
                                        any(self.CONTROLLERS_STARTED in line for line in lines))

    @staticmethod
    def _has_param(master, node, name):
        if node.proc.poll() is not None:
            raise AssertionError("roslaunch exited with %s; output:\n%s" % (node.proc.returncode, node.output()))
        code, _, value = master_api(master).hasParam("/cellwork_test", name)
        return code == 1 and value
