// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_HARDWARE_JOINT_FOLLOWER_H
#define CELLWORK_HARDWARE_JOINT_FOLLOWER_H

#include <joint_limits_interface/joint_limits.h>

namespace cellwork_hardware
{
// One simulated joint that follows its position command as a position-controlled
// drive does: exactly, while the command moves within the joint's limits; otherwise
// as fast as the limits allow, braking in time so that it reaches a command that
// stands still without overshooting it. It models no dynamics beyond that: a
// command that stops (a controller's hold) makes the joint decelerate at its
// acceleration limit at most, never in one cycle.
class JointFollower
{
public:
  // Velocity limit: required (has_velocity_limits, max_velocity > 0); acceleration
  // and position limits: where the flags set them. Starts at rest at `position`,
  // which is also the command until the first follow().
  JointFollower(const joint_limits_interface::JointLimits& limits, double position);

  // Moves the joint for `dt` seconds (> 0) towards `command`. A command that is
  // not finite is ignored (the joint goes on towards the last one); one beyond
  // the position limits counts as the limit.
  void follow(double command, double dt);

  // Makes the point where the joint comes to rest when it brakes at once, at its
  // acceleration limit (where it stands, without one), its command: following
  // command() from then on, it decelerates to rest there, within its limits.
  void stop();

  double command() const { return command_; }

  double position() const { return position_; }
  double velocity() const { return velocity_; }
  const joint_limits_interface::JointLimits& limits() const { return limits_; }

private:
  joint_limits_interface::JointLimits limits_;
  double position_;
  double velocity_ = 0.0;
  double command_;
};

}  // namespace cellwork_hardware

#endif  // CELLWORK_HARDWARE_JOINT_FOLLOWER_H
