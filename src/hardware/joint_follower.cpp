// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "hardware/joint_follower.h"

#include <algorithm>
#include <cmath>

namespace cellwork_hardware
{
namespace
{
double clamp(double value, double low, double high)
{
  return std::max(low, std::min(value, high));
}
}  // namespace

JointFollower::JointFollower(const joint_limits_interface::JointLimits& limits, double position)
  : limits_(limits), position_(position), command_(position)
{
}

void JointFollower::follow(double command, double dt)
{
  if (!(dt > 0.0))
    return;
  const double previous_command = command_;
  if (std::isfinite(command))
    command_ = limits_.has_position_limits ? clamp(command, limits_.min_position, limits_.max_position) : command;

  const double max_velocity = limits_.max_velocity;
  const bool limited_acceleration = limits_.has_acceleration_limits && limits_.max_acceleration > 0.0;
  // How fast the command itself moves, as far as the joint could keep up with it.
  const double command_velocity = clamp((command_ - previous_command) / dt, -max_velocity, max_velocity);

  // `gap`: where the joint would be short of the command after this cycle if it
  // moved with the command. It closes that gap as fast as it can while it can still
  // brake to the command's velocity at the acceleration limit before reaching it:
  // the relative velocity u after this cycle satisfies u^2 <= 2 a (gap - u dt).
  const double gap = command_ - position_ - command_velocity * dt;
  double closing = gap / dt;
  if (limited_acceleration)
  {
    const double a = limits_.max_acceleration;
    const double braking = -a * dt + std::sqrt(a * dt * a * dt + 2.0 * a * std::fabs(gap));
    closing = std::copysign(std::min(std::fabs(closing), braking), gap);
  }
  double velocity = command_velocity + closing;
  if (limited_acceleration)
    velocity = clamp(velocity, velocity_ - limits_.max_acceleration * dt, velocity_ + limits_.max_acceleration * dt);
  velocity = clamp(velocity, -max_velocity, max_velocity);

  double position = position_ + velocity * dt;
  if (limits_.has_position_limits)
  {
    position = clamp(position, limits_.min_position, limits_.max_position);
    velocity = (position - position_) / dt;
  }
  position_ = position;
  velocity_ = velocity;
}

}  // namespace cellwork_hardware
