# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The protocol's error codes: every constant the package defines has MoveIt's value."""
import pytest
from cellwork.msg import MoveItErrorCodes

# moveit_msgs/MoveItErrorCodes of MoveIt 1 (Melodic, Noetic).
MOVEIT = {
    "SUCCESS": 1,
    "FAILURE": 99999,
    "PLANNING_FAILED": -1,
    "INVALID_MOTION_PLAN": -2,
    "MOTION_PLAN_INVALIDATED_BY_ENVIRONMENT_CHANGE": -3,
    "CONTROL_FAILED": -4,
    "UNABLE_TO_AQUIRE_SENSOR_DATA": -5,
    "TIMED_OUT": -6,
    "PREEMPTED": -7,
    "START_STATE_IN_COLLISION": -10,
    "START_STATE_VIOLATES_PATH_CONSTRAINTS": -11,
    "GOAL_IN_COLLISION": -12,
    "GOAL_VIOLATES_PATH_CONSTRAINTS": -13,
    "GOAL_CONSTRAINTS_VIOLATED": -14,
    "INVALID_GROUP_NAME": -15,
    "INVALID_GOAL_CONSTRAINTS": -16,
    "INVALID_ROBOT_STATE": -17,
    "INVALID_LINK_NAME": -18,
    "INVALID_OBJECT_NAME": -19,
    "FRAME_TRANSFORM_FAILURE": -21,
    "COLLISION_CHECKING_UNAVAILABLE": -22,
    "ROBOT_STATE_STALE": -23,
    "SENSOR_INFO_STALE": -24,
    "COMMUNICATION_FAILURE": -25,
    "START_STATE_INVALID": -26,
    "GOAL_STATE_INVALID": -27,
    "UNRECOGNIZED_GOAL_TYPE": -28,
    "CRASH": -29,
    "ABORT": -30,
    "NO_IK_SOLUTION": -31,
}

DEFINED = sorted(name for name, value in vars(MoveItErrorCodes).items()
                 if name.isupper() and isinstance(value, int))
# The codes the planning server, the client and the programs use.
USED = ["SUCCESS", "FAILURE", "PLANNING_FAILED", "INVALID_MOTION_PLAN", "PREEMPTED", "INVALID_GROUP_NAME",
        "INVALID_GOAL_CONSTRAINTS", "INVALID_ROBOT_STATE", "INVALID_LINK_NAME", "NO_IK_SOLUTION"]


def test_the_codes_in_use_are_defined():
    assert set(USED) <= set(DEFINED)


@pytest.mark.parametrize("name", DEFINED)
def test_defined_code_has_moveits_value(name):
    assert name in MOVEIT, "%s is not one of MoveIt's error codes" % name
    assert getattr(MoveItErrorCodes, name) == MOVEIT[name]
