// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "motion_watch.h"

#include <algorithm>

#include <ros/this_node.h>

namespace
{
bool active(uint8_t status)
{
  using actionlib_msgs::GoalStatus;
  return status == GoalStatus::PENDING || status == GoalStatus::ACTIVE || status == GoalStatus::PREEMPTING ||
         status == GoalStatus::RECALLING;
}
}  // namespace

motionwatch::motionwatch(const std::string& action, const std::string& joint_states)
  : server_name_("move_group action server '" + node_handle_.resolveName(action) + "'")
  // actionlib names a client's goals "<node name>-<count>-<time>".
  , goal_prefix_(ros::this_node::getName() + "-")
{
  cancel_pub_ = node_handle_.advertise<actionlib_msgs::GoalID>(action + "/cancel", 10);
  status_sub_ = node_handle_.subscribe(action + "/status", 10, &motionwatch::onstatus, this);
  joints_sub_ = node_handle_.subscribe(joint_states, 100, &motionwatch::onjoints, this);
}

const std::string& motionwatch::servername() const
{
  return server_name_;
}

void motionwatch::start()
{
  std::lock_guard<std::mutex> lock(mutex_);
  start_ = ros::WallTime::now();
  motion_start_ = ros::Time::now();
  watching_goal_ = true;
  goal_ = actionlib_msgs::GoalStatus();
}

bool motionwatch::serverlost(const ros::WallDuration& silence) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  // A dead server's link is kept for reconnecting, so only its silence tells;
  // a server never heard from counts from the motion's start.
  return ros::WallTime::now() - std::max(last_status_, start_) > silence;
}

bool motionwatch::heardafter(const ros::WallTime& time) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return last_status_ > time;
}

bool motionwatch::goalactive() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return !goal_.goal_id.id.empty() && active(goal_.status);
}

bool motionwatch::goalended() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return !goal_.goal_id.id.empty() && !active(goal_.status);
}

bool motionwatch::goalpreempted() const
{
  using actionlib_msgs::GoalStatus;
  std::lock_guard<std::mutex> lock(mutex_);
  return !goal_.goal_id.id.empty() && (goal_.status == GoalStatus::PREEMPTED || goal_.status == GoalStatus::RECALLED);
}

std::string motionwatch::goaltext() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return goal_.text;
}

void motionwatch::cancelgoal()
{
  actionlib_msgs::GoalID id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (goal_.goal_id.id.empty() || !active(goal_.status))
      return;
    id = goal_.goal_id;
  }
  cancel_pub_.publish(id);
}

bool motionwatch::armstill(const ros::WallTime& since, const ros::WallDuration& span) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (last_joints_.isZero())
    return false;
  const ros::WallTime now = ros::WallTime::now();
  return last_joints_ - std::max(unchanged_since_, since) >= span && now - last_joints_ < span;
}

void motionwatch::onstatus(const actionlib_msgs::GoalStatusArray::ConstPtr& msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  last_status_ = ros::WallTime::now();
  if (!watching_goal_)
    return;
  // The goal is this node's newest since the motion started.
  for (const actionlib_msgs::GoalStatus& status : msg->status_list)
  {
    const actionlib_msgs::GoalID& id = status.goal_id;
    if (id.id.compare(0, goal_prefix_.size(), goal_prefix_) != 0 || id.stamp < motion_start_)
      continue;
    if (goal_.goal_id.id.empty() || id.id == goal_.goal_id.id || id.stamp > goal_.goal_id.stamp)
      goal_ = status;
  }
}

void motionwatch::onjoints(const sensor_msgs::JointState::ConstPtr& msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  last_joints_ = ros::WallTime::now();
  if (msg->position != positions_)
  {
    positions_ = msg->position;
    unchanged_since_ = last_joints_;
  }
}
