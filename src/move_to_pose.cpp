// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "move_to_pose.h"

#include <string>

#include <ros/ros.h>

#include "runtime/motion_guard.h"

namespace
{
// Interrupted, or ROS on its way down: ros::ok() turns false only at the end of
// roscpp's shutdown, after the connections are gone.
bool stopping(const motionguard& guard)
{
  return guard.interrupted() || !ros::ok() || ros::isShuttingDown();
}

// The pause follows ROS time (and so a simulated clock) but ends at once on an
// interrupt, so that Ctrl-C is not held up by it. A simulated clock that reads
// zero (not started yet, or reset) is waited for: as ros::Duration::sleep does,
// the pause then counts from the clock's first time.
void pause(const ros::Duration& length, motionguard& guard)
{
  // Its wait for roscpp's XML-RPC thread costs no time here.
  guard.takemasterrequests();
  const ros::WallDuration poll(0.01);
  ros::Time start = ros::Time::now();
  while (!stopping(guard) && start.isZero())
  {
    poll.sleep();
    start = ros::Time::now();
  }
  const ros::Time end = start + length;
  while (!stopping(guard) && ros::Time::now() < end)
    poll.sleep();
}

motionresult interrupted()
{
  motionresult result;
  result.code = cellwork::MoveItErrorCode(moveit_msgs::MoveItErrorCodes::PREEMPTED);
  return result;
}
}  // namespace

geometry_msgs::Pose make_another_pose()
{
  geometry_msgs::Pose another_pose;
  another_pose.orientation.w = 1.0;
  another_pose.position.x = 0.4;
  another_pose.position.y = -0.4;
  another_pose.position.z = 0.9;
  return another_pose;
}

motionresult move_to_pose(const geometry_msgs::Pose& target, motionobjects& objects)
{
  using moveit::planning_interface::MoveGroupInterface;
  using moveit::planning_interface::PlanningSceneInterface;
  static const std::string PLANNING_GROUP = "panda_arm";

  // From here on an interrupt cannot leave the arm moving; when the guard ends
  // after one, ROS is shut down.
  motionguard guard([&objects] { objects.move_group->stop(); });
  objects.move_group.reset(
      new MoveGroupInterface(PLANNING_GROUP, std::shared_ptr<tf2_ros::Buffer>(), ros::WallDuration()));
  if (stopping(guard))
    return interrupted();
  objects.planning_scene_interface = cellwork::make_planning_scene_interface();
  pause(ros::Duration(3.0), guard);
  if (stopping(guard))
    return interrupted();

  MoveGroupInterface& move_group = *objects.move_group;
  move_group.setStartStateToCurrentState();
  move_group.setPoseTarget(target, "");

  objects.my_plan.reset(new MoveGroupInterface::Plan());
  motionresult result;
  result.success = (move_group.plan(*objects.my_plan).val == moveit_msgs::MoveItErrorCodes::SUCCESS);
  ROS_INFO("Visualizing plan %s", result.success ? "" : "FAILED");
  if (stopping(guard) || !guard.move([&] { result.code = move_group.move(); }))
    return interrupted();
  return result;
}

int motion_failure_status(const std::exception& ex)
{
  if (!ros::ok())
    return 0;
  ROS_ERROR("Motion command failed: %s", ex.what());
  return 1;
}
