// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// pose_mover: moves the arm once to the fixed pose goal, logs whether it got
// there, and shuts ROS down.
#include <cmath>
#include <exception>
#include <string>

#include <geometry_msgs/Pose.h>
#include <geometry_msgs/PoseStamped.h>
#include <ros/ros.h>

#include "move_to_pose.h"
#include "runtime/sigterm.h"

namespace
{
const double kReachTolerance = 0.001;  // metres
// How long the arm's state after the motion may take to come.
const double kReachedStateWithin = 3.0;

// The end-effector's position from a state of the arm stamped after this call;
// false where none comes within kReachedStateWithin. MoveIt's getCurrentPose()
// waits 1 s for one: too short across a lossy link, and it then gives the pose
// of no state at all.
bool currentEndEffector(MotionObjects& motion, geometry_msgs::Point& p)
{
#ifdef CELLWORK_WITH_MOVEIT
  const std::string link = motion.move_group->getEndEffectorLink();
  if (!link.empty())
  {
    const moveit::core::RobotStatePtr state = motion.move_group->getCurrentState(kReachedStateWithin);
    if (!state)
      return false;
    const auto& position = state->getGlobalLinkTransform(link).translation();
    p.x = position.x();
    p.y = position.y();
    p.z = position.z();
    return true;
  }
#endif
  p = motion.move_group->getCurrentPose().pose.position;
  return true;
}

// The arm counts as there only when move() reported success and the
// end-effector, measured afterwards, is within the tolerance of the goal.
bool reached(const MotionResult& result, const geometry_msgs::Pose& target, MotionObjects& motion)
{
  if (!ros::ok() || !motion.move_group || result.code.val != moveit_msgs::MoveItErrorCodes::SUCCESS)
    return false;
  geometry_msgs::Point p;
  if (!currentEndEffector(motion, p))
  {
    ROS_ERROR("The arm's state has not come within %.1f s of the motion's end: the position reached is not known",
              kReachedStateWithin);
    return false;
  }
  const double distance =
      std::sqrt(std::pow(p.x - target.position.x, 2) + std::pow(p.y - target.position.y, 2) +
                std::pow(p.z - target.position.z, 2));
  return distance <= kReachTolerance;
}
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "Pose_Mover");
  handleSigterm();
  ros::NodeHandle node_handle("");
  ros::AsyncSpinner spinner(1);
  spinner.start();

  MotionObjects motion;
  int status = 0;
  try
  {
    const geometry_msgs::Pose another_pose = makeAnotherPose();
    const MotionResult result = move_to_pose(another_pose, motion);
    if (reached(result, another_pose, motion))
      ROS_INFO(" THE ROBOT HAS MOVED TO POSITION AS INTENDED ");
    else
      ROS_INFO("THE ROBOT HAS NOT MOVED TO THE POSITION AS INTENDED");
    // A motion given up on, a stop not confirmed or a plan never answered has had its Error line.
    if (result.abandoned || result.unconfirmed || result.unanswered)
      status = 1;
  }
  catch (const std::exception& ex)
  {
    status = motionFailureStatus(ex);
  }

  boundTheEnd(status);
  ros::shutdown();
  return status;
}
