// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_HARDWARE_ARM_DESCRIPTION_H
#define CELLWORK_HARDWARE_ARM_DESCRIPTION_H

#include <string>
#include <vector>

#include <ros/node_handle.h>

#include "hardware/simulated_arm.h"

namespace cellwork_hardware
{
// The simulated arm's joints from the robot's descriptions on the parameter server:
// every movable joint of `robot_description` with its position and velocity limits,
// the acceleration limits of `robot_description_planning` (MoveIt's joint_limits.yaml)
// where it has them, and its start position from the named state `start_state` of
// `robot_description_semantic`, the state the cell's MoveIt configuration starts at.
// Empty, with the reason in `error`, when a description is missing or incomplete.
std::vector<ArmJoint> loadArmJoints(const ros::NodeHandle& nh, const std::string& start_state, std::string& error);

}  // namespace cellwork_hardware

#endif  // CELLWORK_HARDWARE_ARM_DESCRIPTION_H
