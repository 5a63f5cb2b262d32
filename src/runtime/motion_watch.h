// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_MOTION_WATCH_H
#define CELLWORK_MOTION_WATCH_H

#include <mutex>
#include <string>
#include <vector>

#include <actionlib_msgs/GoalID.h>
#include <actionlib_msgs/GoalStatusArray.h>
#include <ros/node_handle.h>
#include <ros/publisher.h>
#include <ros/subscriber.h>
#include <ros/wall_timer.h>
#include <sensor_msgs/JointState.h>

// What a motion program sees of its motion beside the planning interface, the
// same on every interface: the action server's status messages (whether the
// server is there, and what became of this node's goal) and the arm's joint
// states (whether the arm stands still). actionlib servers publish their
// status steadily (5 Hz by default), so a server that stops doing so is hung
// or gone. The callbacks run on the caller's spinner; the queries may come from
// any thread.
class motionwatch
{
public:
  // `action` is the action's name ("move_group"), `joint_states` the topic of the arm's state.
  motionwatch(const std::string& action, const std::string& joint_states);

  // "move_group action server '/move_group'", as the log lines name it.
  const std::string& servername() const;

  // The motion starts now: only goals of this node stamped from now on are its goal.
  void start();

  // No status message for `silence`.
  bool serverlost(const ros::WallDuration& silence) const;
  // A status message has come after `time`.
  bool heardafter(const ros::WallTime& time) const;

  // The server has reported the goal as pending, active, or being cancelled.
  bool goalactive() const;
  // The server has reported the goal as ended (succeeded, preempted, aborted, rejected, recalled or lost).
  bool goalended() const;
  bool goalpreempted() const;
  // The server's text about the goal; empty if none.
  std::string goaltext() const;

  // Asks the server to cancel this node's goal, once the server has reported
  // it: MoveIt's stop() ends only an execution under way, while a cancel also
  // ends a goal that is still planning (before it would start to move).
  void cancelgoal();

  // The joint states keep coming and have not changed for `span`, counted from `since` at the earliest.
  bool armstill(const ros::WallTime& since, const ros::WallDuration& span) const;

private:
  void onstatus(const actionlib_msgs::GoalStatusArray::ConstPtr& msg);
  void onjoints(const sensor_msgs::JointState::ConstPtr& msg);

  ros::NodeHandle node_handle_;
  std::string server_name_, goal_prefix_;

  mutable std::mutex mutex_;
  ros::WallTime start_, last_status_;
  ros::Time motion_start_;
  bool watching_goal_ = false;
  actionlib_msgs::GoalStatus goal_;  // id empty until the server reports the goal
  std::vector<double> positions_;
  ros::WallTime unchanged_since_, last_joints_;
  ros::Publisher cancel_pub_;
  // Last, so that they end first: ending one waits for its callback under way.
  ros::Subscriber status_sub_, joints_sub_;
};

#endif
