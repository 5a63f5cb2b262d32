# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The package's MoveIt configuration (config/moveit, launch/moveit) agrees with
the model it is written for and with the stand-in move_group's group config,
so that both platforms run the same arm from the same start pose."""
import os
import xml.etree.ElementTree as ET

import pytest
import yaml

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MOVEIT = os.path.join(REPO, "config", "moveit")
URDF = ET.parse(os.path.join(REPO, "urdf", "panda.urdf")).getroot()
SRDF = ET.parse(os.path.join(MOVEIT, "panda.srdf")).getroot()
GROUP = yaml.safe_load(open(os.path.join(REPO, "config", "panda_arm.yaml")))["group"]
ARM_JOINTS = [j.get("name") for j in URDF.iter("joint") if j.get("type") == "revolute"]


def load(name):
    return yaml.safe_load(open(os.path.join(MOVEIT, name)))


def test_joint_limits_are_the_models():
    limits = load("joint_limits.yaml")["joint_limits"]
    assert sorted(limits) == sorted(ARM_JOINTS)
    for joint in URDF.iter("joint"):
        if joint.get("type") == "revolute":
            entry = limits[joint.get("name")]
            assert entry["max_velocity"] == float(joint.find("limit").get("velocity")), joint.get("name")
            assert entry["has_acceleration_limits"] and entry["max_acceleration"] > 0


def test_group_is_the_stand_ins():
    group = SRDF.find("group[@name='%s']" % GROUP["name"])
    chain = group.find("chain")
    assert (chain.get("base_link"), chain.get("tip_link")) == (GROUP["base_link"], GROUP["tip_link"])
    assert SRDF.find("end_effector").get("parent_link") == GROUP["end_effector_link"]
    # move_group's planning frame is the model's root.
    children = {j.find("child").get("link") for j in URDF.iter("joint")}
    assert [l.get("name") for l in URDF.iter("link") if l.get("name") not in children] == [
        GROUP["pose_reference_frame"]]


def launch_zeros():
    launch = ET.parse(os.path.join(REPO, "launch", "moveit", "cell.launch")).getroot()
    return yaml.safe_load(launch.find("node[@type='joint_state_publisher']/rosparam[@param='zeros']").text)


@pytest.mark.parametrize("where,positions", [
    ("the named state the fake controller starts at",
     lambda: {j.get("name"): float(j.get("value"))
              for j in SRDF.find("group_state[@name='%s']" % load("fake_controllers.yaml")["initial"][0]["pose"])}),
    ("joint_state_publisher's positions before the first joint states", launch_zeros),
])
def test_start_pose_is_the_stand_ins(where, positions):
    assert positions() == GROUP["initial_positions"], where


@pytest.mark.parametrize("controllers", ["fake_controllers.yaml", "simple_moveit_controllers.yaml"])
def test_move_groups_controller_moves_the_arm_joints(controllers):
    (controller,) = load(controllers)["controller_list"]
    assert controller["joints"] == ARM_JOINTS


def test_chains_controllers_are_the_ones_move_group_sends_to():
    (listed,) = load("simple_moveit_controllers.yaml")["controller_list"]
    controllers = load("ros_controllers.yaml")
    arm = controllers[listed["name"]]
    assert (listed["type"], listed["action_ns"]) == ("FollowJointTrajectory", "follow_joint_trajectory")
    assert arm["type"] == "position_controllers/JointTrajectoryController"
    assert arm["joints"] == ARM_JOINTS
    # A tolerance for every joint (a joint without one is never checked) and a stop that decelerates.
    assert sorted(j for j in arm["constraints"] if j in ARM_JOINTS) == sorted(ARM_JOINTS)
    assert all(arm["constraints"][j]["trajectory"] > 0 and arm["constraints"][j]["goal"] > 0 for j in ARM_JOINTS)
    assert arm["stop_trajectory_duration"] > 0
    assert controllers["joint_state_controller"]["type"] == "joint_state_controller/JointStateController"


def test_disabled_pairs_name_links_of_the_model_and_adjacent_ones_are_joined():
    links = {l.get("name") for l in URDF.iter("link")}
    joined = {frozenset((j.find("parent").get("link"), j.find("child").get("link"))) for j in URDF.iter("joint")}
    pairs = [(d.get("link1"), d.get("link2"), d.get("reason")) for d in SRDF.iter("disable_collisions")]
    assert len({frozenset(p[:2]) for p in pairs}) == len(pairs)
    for a, b, reason in pairs:
        assert {a, b} <= links, (a, b)
        assert reason in ("Adjacent", "Never", "Always"), (a, b, reason)
        assert (reason == "Adjacent") == (frozenset((a, b)) in joined), (a, b, reason)
