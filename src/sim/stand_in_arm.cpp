// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "sim/stand_in_arm.h"

#include <algorithm>

#include <sensor_msgs/JointState.h>

namespace cellwork_sim
{
// Keeps one joint state behind a mutex: moveTo() and stop() change it and publish it within the
// same locked section, while the rest timer repeats whatever is stored unless a Motion is alive.
StandInArm::StandInArm(ros::NodeHandle& nh, const std::vector<std::string>& joints,
                       const std::vector<double>& positions, double rest_rate)
  : joints_(joints), positions_(positions), velocities_(positions.size(), 0.0)
{
  joint_pub_ = nh.advertise<sensor_msgs::JointState>("joint_states", 10);
  // The period is the reciprocal of the rate, so 50 Hz gives 0.02 s; rest_rate must be above zero.
  rest_timer_ = nh.createWallTimer(ros::WallDuration(1.0 / rest_rate), &StandInArm::onRest, this);
}

std::vector<double> StandInArm::positions()
{
  std::lock_guard<std::mutex> lock(mutex_);
  return positions_;
}

void StandInArm::moveTo(const JointSample& sample, const ros::Time& stamp)
{
  std::lock_guard<std::mutex> lock(mutex_);
  positions_ = sample.positions;
  velocities_ = sample.velocities;
  publishLocked(stamp);
}

void StandInArm::stop()
{
  std::lock_guard<std::mutex> lock(mutex_);
  velocities_.assign(positions_.size(), 0.0);
  // If the last state was stamped 12.010 s and the clock reads 12.008 s, this goes out stamped
  // 12.010 s.
  publishLocked(std::max(ros::Time::now(), last_stamp_));
}

void StandInArm::onRest(const ros::WallTimerEvent&)
{
  if (in_motion_)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  publishLocked(ros::Time::now());
}

// Callers must already hold mutex_; it is not recursive, so locking it again here would deadlock.
void StandInArm::publishLocked(const ros::Time& stamp)
{
  sensor_msgs::JointState msg;
  last_stamp_ = stamp;
  msg.header.stamp = stamp;
  msg.name = joints_;
  msg.position = positions_;
  msg.velocity = velocities_;
  joint_pub_.publish(msg);
}

}  // namespace cellwork_sim
