# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The motion programs on a cell the package did not launch, arranged as a
Panda's own ROS driver arranges it, built here from the package's parts with
no launch file of the package's beyond MoveIt's descriptions: the arm's
control node under another name (cell_hardware as "franka_control") runs the
trajectory controller under another name, its JointStateController publishes
on a topic of its own, and /joint_states is re-published by
joint_state_publisher, merged with a gripper node's finger joints. The
supervision must find the arm's truth there without configuration: a healthy
motion ends as on the package's cell, a Ctrl-C stop is confirmed, and a killed
arm node gives an Error and status 1, never a confirmed stop, although the
relay goes on publishing the arm's last positions.
"""
import os
import signal

import pytest

import harness
import platforms
from arm import Joints
from harness import REPO, Master, Node, binary, wait_until
from simcell import stop_cell

HERE = os.path.dirname(os.path.abspath(__file__))
PLATFORM = platforms.current()

RUNS_ON = {
    "test_driver_style_cell": (platforms.CHAIN,),
}

DRIVER = "/franka_control"
CONTROLLER = "position_joint_trajectory_controller"
ARM_JOINTS = ["panda_joint%d" % n for n in range(1, 8)]
PLAN_OK = "Visualizing plan "
REACHED = " THE ROBOT HAS MOVED TO POSITION AS INTENDED "
NOT_MOVED = "THE ROBOT HAS NOT MOVED TO THE POSITION AS INTENDED"
STOPPING = "Interrupted during the motion: stopping the arm"
SERVER_ENDED = "The arm has stopped: the server ended the motion"
# A killed control node is reported within about a second (the controller's
# state stops, its node does not answer); the stop can never be confirmed, and
# the program ends at its stop bound (10 s).
EXIT_WITHIN = 60
STANDING = 1e-6

DRIVER_CELL = """<launch>
  <include file="{repo}/launch/moveit/planning_context.launch" />
  <param name="robot_description_planning/default_velocity_scaling_factor" type="double" value="0.1" />
  <param name="robot_description_planning/default_acceleration_scaling_factor" type="double" value="0.1" />
  <include file="{repo}/launch/moveit/move_group.launch">
    <arg name="controllers" value="ros_control" />
  </include>
  <rosparam param="/move_group/controller_list">
    [{{name: {controller}, action_ns: follow_joint_trajectory, type: FollowJointTrajectory, default: true,
       joints: [{joints}]}}]
  </rosparam>

  <node pkg="cellwork" type="cell_hardware" name="franka_control" output="screen">
    <remap from="joint_states" to="franka_state_controller/joint_states" />
  </node>
  <rosparam>
    franka_state_controller:
      type: joint_state_controller/JointStateController
      publish_rate: 100
    {controller}:
      type: position_controllers/JointTrajectoryController
      joints: [{joints}]
      stop_trajectory_duration: 0.5
      state_publish_rate: 50
      action_monitor_rate: 50
  </rosparam>
  <node pkg="controller_manager" type="spawner" name="controller_spawner" output="screen"
        args="franka_state_controller {controller}" />

  <node pkg="cellwork" type="stray_publisher.py" name="franka_gripper" args="joints panda_finger_joint1,panda_finger_joint2 30">
    <remap from="/joint_states" to="/franka_gripper/joint_states" />
  </node>
  <node pkg="joint_state_publisher" type="joint_state_publisher" name="joint_state_publisher">
    <rosparam param="source_list">[franka_state_controller/joint_states, franka_gripper/joint_states]</rosparam>
    <param name="rate" type="double" value="30" />
  </node>
  <node pkg="robot_state_publisher" type="robot_state_publisher" name="robot_state_publisher" />
</launch>
"""


def start_cell(master, tmp_path, name, text, controllers):
    launch = tmp_path / ("%s.launch" % name)
    launch.write_text(text.format(repo=REPO, controller=CONTROLLER, joints=", ".join(ARM_JOINTS)))
    node = Node(master, ["roslaunch", str(launch)])
    try:
        def ready():
            if node.proc.poll() is not None:
                raise AssertionError("roslaunch exited with %s; output:\n%s" % (node.proc.returncode, node.output()))
            return PLATFORM.READY in node.lines and any(
                "Started controllers: %s" % controllers in line for line in node.lines)
        wait_until(ready, 120, "the %s cell" % name)
    except BaseException:
        stop_cell(node)
        raise
    return platforms.Cell(node)


@pytest.fixture
def cell_of(tmp_path):
    """cell_of(name, launch text, the spawner's controllers) starts that cell; returns its master."""
    stops = []

    def start(name, text, controllers):
        master = Master()
        stops.append(master.stop)
        stops.insert(0, start_cell(master, tmp_path, name, text, controllers).stop)
        return master

    yield start
    harness.end_all(stops)


def node_pid(master, name):
    import xmlrpc.client
    code, message, uri = platforms.master_api(master).lookupNode("/cellwork_test", name)
    assert code == 1, message
    code, message, pid = xmlrpc.client.ServerProxy(uri).getPid("/cellwork_test")
    assert code == 1, message
    return pid


# healthy: the motion as on the package's cell; interrupted: a Ctrl-C mid-motion,
# confirmed; arm_killed: the control node killed mid-motion, the relay going on.
CASES = ["healthy", "interrupted", "arm_killed"]
# The programs' own choice of the joint-state source, or the relay named as it
# (joint_state_source:=): the relay goes on with a killed arm's last positions,
# which the controller's silence outweighs.
SOURCES = {"found": [], "relay": ["_joint_state_source:=/joint_state_publisher"]}


@pytest.mark.parametrize("source", sorted(SOURCES))
@pytest.mark.parametrize("case", CASES)
def test_driver_style_cell(cell_of, case, source):
    master = cell_of("driver", DRIVER_CELL, "franka_state_controller, %s" % CONTROLLER)
    # The arm's truth on this cell: the control node's own joint states.
    run_case(master, case, DRIVER, "/franka_state_controller/joint_states", SOURCES[source])


def run_case(master, case, arm_node, joint_states, args):
    joints = Joints(master, joint_states, source=arm_node, names=ARM_JOINTS, tolerance=STANDING)
    node = Node(master, [binary("pose_mover")] + args)
    try:
        if case == "healthy":
            status = node.wait_exit(300)
            assert [r.text for r in node.records()] == [PLAN_OK, REACHED], node.output()
            assert status == 0, node.output()
            return
        joints.wait_for_planned_motion(node, PLAN_OK)
        if case == "interrupted":
            node.proc.send_signal(signal.SIGINT)
            status = node.wait_exit(EXIT_WITHIN)
            assert [r.text for r in node.records()] == [PLAN_OK, STOPPING, SERVER_ENDED], node.output()
            assert status == 0, node.output()
            return
        os.kill(node_pid(master, arm_node), signal.SIGKILL)
        status = node.wait_exit(EXIT_WITHIN)
        records = node.records()
        assert records[0].text == PLAN_OK and records[1].level == "ERROR", node.output()
        assert not any(r.text.startswith("The arm has stopped") for r in records), node.output()
        assert records[-1].text == NOT_MOVED and status == 1, node.output()
    finally:
        node.kill()
        joints.node.kill()
