// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_PLANNING_INTERFACE_MOVE_GROUP_INTERFACE_H
#define CELLWORK_PLANNING_INTERFACE_MOVE_GROUP_INTERFACE_H

#include <memory>
#include <string>
#include <vector>

#include <geometry_msgs/Pose.h>
#include <geometry_msgs/PoseStamped.h>
#include <ros/wall_timer.h>
#include <trajectory_msgs/JointTrajectory.h>

#include "planning_interface/move_it_error_code.h"

namespace tf2_ros
{
class Buffer;
}

namespace moveit
{
namespace planning_interface
{
// Client of the simulated cell's move_group with the shape of MoveIt's
// MoveGroupInterface. Calls need no spinning by the caller.
class MoveGroupInterface
{
public:
  struct RobotTrajectory
  {
    trajectory_msgs::JointTrajectory joint_trajectory;
  };
  struct Plan
  {
    RobotTrajectory trajectory_;
    double planning_time_ = 0.0;
  };

  // Waits for the server's action and services: `wait_for_servers` zero means
  // no limit. Throws std::runtime_error when that limit runs out or the server
  // does not know `group`. If ROS shuts down during the wait, the object is
  // unusable: every call then returns at once with FAILURE.
  MoveGroupInterface(const std::string& group,
                     const std::shared_ptr<tf2_ros::Buffer>& tf_buffer = std::shared_ptr<tf2_ros::Buffer>(),
                     const ros::WallDuration& wait_for_servers = ros::WallDuration());
  ~MoveGroupInterface();
  MoveGroupInterface(const MoveGroupInterface&) = delete;
  MoveGroupInterface& operator=(const MoveGroupInterface&) = delete;

  const std::string& getName() const;
  const std::string& getPlanningFrame() const;
  const std::string& getEndEffectorLink() const;
  // The group's joints that move (all of them: the stand-in's groups are chains of revolute joints).
  const std::vector<std::string>& getActiveJoints() const;

  // Plans always start at the arm's current state.
  void setStartStateToCurrentState();
  bool setPoseTarget(const geometry_msgs::Pose& target, const std::string& end_effector_link = "");

  // Block until the server answers; return FAILURE promptly once ROS shuts down.
  MoveItErrorCode plan(Plan& plan);
  MoveItErrorCode move();
  // Runs a plan as it is; INVALID_ROBOT_STATE when the arm is no longer at its start.
  MoveItErrorCode execute(const Plan& plan);
  // Stops the motion that move() or execute() runs, if any: the server stops the
  // arm where it is and the call returns PREEMPTED. Safe to call from another
  // thread while that call blocks.
  void stop();

  // In the planning frame; on failure an identity pose with an empty frame.
  geometry_msgs::PoseStamped getCurrentPose(const std::string& end_effector_link = "");
  // MoveIt's client keeps the arm's state from a subscription of its own,
  // started here; the server answers getCurrentPose() itself: nothing to start.
  bool startStateMonitor(double wait = 1.0)
  {
    (void)wait;
    return true;
  }

private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace planning_interface
}  // namespace moveit

#endif
