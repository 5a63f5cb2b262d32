// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "hardware/simulated_arm.h"

#include <cmath>

namespace cellwork_hardware
{
SimulatedArm::SimulatedArm(const std::vector<ArmJoint>& joints)
{
  joints_.reserve(joints.size());
  for (const ArmJoint& joint : joints)
  {
    // The command begins at the start position, so the arm stands still until a controller
    // commands it.
    joints_.push_back(Joint{ JointFollower(joint.limits, joint.start_position), joint.start_position, 0.0, 0.0,
                             joint.start_position });
    names_.push_back(joint.name);
  }
  // At most one entry per joint, and clear() keeps the capacity: latching a fault in the control
  // loop does not grow the vector.
  fault_.reserve(joints.size());
  for (std::size_t i = 0; i < joints.size(); ++i)
  {
    Joint& joint = joints_[i];
    hardware_interface::JointStateHandle state(joints[i].name, &joint.position, &joint.velocity, &joint.effort);
    state_interface_.registerHandle(state);
    position_interface_.registerHandle(hardware_interface::JointHandle(state, &joint.command));
  }
  registerInterface(&state_interface_);
  registerInterface(&position_interface_);
}

void SimulatedArm::write(const ros::Time& /*time*/, const ros::Duration& period)
{
  // Skipped while a fault is latched, so the entries stay those that caused it and stop() sets the
  // resting point only once.
  if (fault_.empty())
  {
    for (std::size_t i = 0; i < joints_.size(); ++i)
      if (!std::isfinite(joints_[i].command))
        fault_.push_back(NonFiniteCommand{ names_[i], joints_[i].command });
    // Checked for all joints before any moves: the rest of a corrupt command is not followed either.
    if (!fault_.empty())
      for (Joint& joint : joints_)
        joint.follower.stop();
  }
  // A held joint follows the resting point stop() gave it: at 1.0 rad and 0.5 rad/s with a limit
  // of 2 rad/s^2 that is 1.0 + 0.25 / 4 = 1.0625 rad, position limits permitting.
  const bool holding = !fault_.empty();
  for (Joint& joint : joints_)
  {
    joint.follower.follow(holding ? joint.follower.command() : joint.command, period.toSec());
    joint.position = joint.follower.position();
    joint.velocity = joint.follower.velocity();
  }
}

void SimulatedArm::positions(std::vector<double>& positions) const
{
  positions.resize(joints_.size());
  for (std::size_t i = 0; i < joints_.size(); ++i)
    positions[i] = joints_[i].position;
}

}  // namespace cellwork_hardware
