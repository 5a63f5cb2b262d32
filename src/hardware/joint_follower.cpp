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
  const double max_acceleration =
      limits_.has_acceleration_limits && limits_.max_acceleration > 0.0 ? limits_.max_acceleration : 0.0;
  // How fast the command itself moves, as far as the joint could keep up with it.
  const double command_velocity = clamp((command_ - previous_command) / dt, -max_velocity, max_velocity);

  // The velocity that puts the joint at its command at the end of this cycle.
  const double reaching = (command_ - position_) / dt;
  double velocity = reaching;
  if (max_acceleration > 0.0)
  {
    const double a = max_acceleration;
    // `gap`: how far the joint would be short of the command if it moved with the
    // command. Closing it at once is fine while the next cycle can take the velocity
    // it leaves relative to the command away again (a dt); a larger gap closes as fast
    // as the joint can still brake to the command's velocity before reaching it: the
    // relative velocity u after this cycle keeps u^2 <= 2 a (gap - u dt).
    const double gap = command_ - position_ - command_velocity * dt;
    if (std::fabs(gap) > a * dt * dt)
    {
      const double braking = 2.0 * a * std::fabs(gap) / (a * dt + std::sqrt(a * dt * a * dt + 2.0 * a * std::fabs(gap)));
      velocity = command_velocity + std::copysign(std::max(braking, a * dt), gap);
    }
    velocity = clamp(velocity, velocity_ - a * dt, velocity_ + a * dt);
  }
  velocity = clamp(velocity, -max_velocity, max_velocity);

  // Unlimited by anything, the joint is at its command exactly, not by rounding.
  double position = velocity == reaching ? command_ : position_ + velocity * dt;
  if (limits_.has_position_limits)
    position = clamp(position, limits_.min_position, limits_.max_position);
  velocity_ = (position - position_) / dt;
  position_ = position;
}

void JointFollower::stop()
{
  double stopping = position_;
  if (limits_.has_acceleration_limits && limits_.max_acceleration > 0.0)
    stopping += velocity_ * std::fabs(velocity_) / (2.0 * limits_.max_acceleration);
  command_ = limits_.has_position_limits ? clamp(stopping, limits_.min_position, limits_.max_position) : stopping;
}

}  // namespace cellwork_hardware
