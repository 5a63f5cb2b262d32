// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "hardware/simulated_arm.h"

namespace cellwork_hardware
{
SimulatedArm::SimulatedArm(const std::vector<ArmJoint>& joints)
{
  joints_.reserve(joints.size());
  // The command starts at the joint's own position, so an arm that starts within its limits stays
  // at rest until a controller writes a command.
  for (const ArmJoint& joint : joints)
    joints_.push_back(Joint{ JointFollower(joint.limits, joint.start_position), joint.start_position, 0.0, 0.0,
                             joint.start_position });
  for (std::size_t i = 0; i < joints.size(); ++i)
  {
    Joint& joint = joints_[i];
    hardware_interface::JointStateHandle state(joints[i].name, &joint.position, &joint.velocity, &joint.effort);
    state_interface_.registerHandle(state);
    // Built on the state handle, so a controller reads and commands the same joint through one
    // handle.
    position_interface_.registerHandle(hardware_interface::JointHandle(state, &joint.command));
  }
  registerInterface(&state_interface_);
  registerInterface(&position_interface_);
}

// Also refreshes the state that controllers read in the next cycle, as this class overrides no
// read().
void SimulatedArm::write(const ros::Time& /*time*/, const ros::Duration& period)
{
  for (Joint& joint : joints_)
  {
    // A zero or negative period leaves the joint unchanged.
    joint.follower.follow(joint.command, period.toSec());
    joint.position = joint.follower.position();
    joint.velocity = joint.follower.velocity();
  }
}

}  // namespace cellwork_hardware
