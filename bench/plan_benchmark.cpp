// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// Times the motion programs' planning calls on whichever planning interface the
// build picked: connecting to "panda_arm" (the MoveGroupInterface constructor)
// and plan() to the fixed goal from the current state, with the planning time
// that the planner reports in the plan. Prints one "key value..." line each.
// Usage: plan_benchmark_test [calls]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <ros/ros.h>

#include "move_to_pose.h"

namespace
{
double secondsSince(const std::chrono::steady_clock::time_point& started)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "plan_benchmark", ros::init_options::AnonymousName);
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  ros::AsyncSpinner spinner(1);
  spinner.start();

  using moveit::planning_interface::MoveGroupInterface;
  const auto connecting = std::chrono::steady_clock::now();
  MoveGroupInterface arm("panda_arm", std::shared_ptr<tf2_ros::Buffer>(), ros::WallDuration());
  std::cout << "connect_s " << secondsSince(connecting) << std::endl;

  double total = 0.0, longest = 0.0, planner = 0.0;
  for (int i = 0; i < calls && ros::ok(); ++i)
  {
    arm.setStartStateToCurrentState();
    arm.setPoseTarget(makeAnotherPose(), "");
    MoveGroupInterface::Plan plan;
    const auto started = std::chrono::steady_clock::now();
    const cellwork::MoveItErrorCode code = arm.plan(plan);
    const double took = secondsSince(started);
    if (code.val != moveit_msgs::MoveItErrorCodes::SUCCESS)
    {
      std::cout << "plan_failed " << code.val << std::endl;
      return 1;
    }
    total += took;
    longest = std::max(longest, took);
    planner += plan.planning_time_;
  }
  std::cout << "plan_ms mean " << total / calls * 1e3 << " max " << longest * 1e3 << " planner_mean "
            << planner / calls * 1e3 << " calls " << calls << std::endl;
  return 0;
}
