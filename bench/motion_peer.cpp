// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// The motion benchmark's peer: the motion programs' motion as MoveIt's
// tutorials write it, on whichever planning interface the build picked:
// MoveGroupInterface("panda_arm"), setPoseTarget, plan, move, same goal, no
// pause and nothing else. Logs "moved <code>" at Info once move() returns.
#include <ros/ros.h>

#include "planning_interface/moveit_api.h"

int main(int argc, char** argv)
{
  ros::init(argc, argv, "motion_peer", ros::init_options::AnonymousName);
  ros::AsyncSpinner spinner(1);
  spinner.start();

  moveit::planning_interface::MoveGroupInterface move_group("panda_arm");
  geometry_msgs::Pose target;
  target.orientation.w = 1.0;
  target.position.x = 0.4;
  target.position.y = -0.4;
  target.position.z = 0.9;
  move_group.setPoseTarget(target);
  moveit::planning_interface::MoveGroupInterface::Plan plan;
  move_group.plan(plan);
  const cellwork::MoveItErrorCode code = move_group.move();
  ROS_INFO("moved %d", code.val);
  ros::shutdown();
  return code.val == moveit_msgs::MoveItErrorCodes::SUCCESS ? 0 : 1;
}
