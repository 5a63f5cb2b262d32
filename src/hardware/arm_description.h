// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_HARDWARE_ARM_DESCRIPTION_H
#define CELLWORK_HARDWARE_ARM_DESCRIPTION_H

#include <map>
#include <string>
#include <vector>

#include <ros/node_handle.h>

#include "hardware/simulated_arm.h"

namespace cellwork_hardware
{
// The simulated arm's joints, with their limits and start positions, from the
// robot's descriptions on the parameter server (`nh`) and cell_hardware's private
// parameters (`private_nh`):
// - the joints: ~joints (a list of names: revolute, continuous or prismatic joints
//   of `robot_description`, a hand's fingers too), by default every movable joint
//   of `robot_description` that mimics none;
// - their position and velocity limits from `robot_description`, acceleration
//   limits from `robot_description_planning` (MoveIt's joint_limits.yaml) where it
//   has them;
// - their start positions: ~start_positions (a map of every joint to its
//   position), by default the named state ~start_state ("start") of
//   `robot_description_semantic`, the state the cell's MoveIt configuration
//   starts at; each within its joint's position limits.
// `start` says which start it took, for the start-up line. Empty, with the
// reason in `error`, when a description or a parameter is missing or wrong.
std::vector<ArmJoint> loadArmJoints(const ros::NodeHandle& nh, const ros::NodeHandle& private_nh, std::string& start,
                                    std::string& error);

// Positions by joint name from a parameter's value (a map of numbers); false when
// it is no such map.
bool positionMap(const XmlRpc::XmlRpcValue& value, std::map<std::string, double>& positions);

// Why `position` cannot be `joint`'s start ("" when it can): not finite, or
// beyond its position limits.
std::string startFault(const ArmJoint& joint, double position);

}  // namespace cellwork_hardware

#endif  // CELLWORK_HARDWARE_ARM_DESCRIPTION_H
