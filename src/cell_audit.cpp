// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// cell_audit: checks the world model, moves the arm to the fixed pose goal and
// verifies from the transform tree that link 7 reached the goal's x and y.
#include <cmath>
#include <exception>

#include <geometry_msgs/Pose.h>
#include <geometry_msgs/TransformStamped.h>
#include <ros/ros.h>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>

#include "datalink/checkworld.h"
#include "datalink/scenario.h"
#include "runtime/link_lookup.h"
#include "move_to_pose.h"
#include "runtime/sigterm.h"

int main(int argc, char** argv)
{
  ros::init(argc, argv, "WM_TEST_NODE");
  handleSigterm();
  ros::NodeHandle node_handle("");
  ros::AsyncSpinner spinner(1);
  spinner.start();

  ROS_INFO("WELCOME TO TEST NODE ");

  world world1;
  robotfpe* robot1 = nullptr;
  obstacle* obstacle1 = nullptr;
  graspobject* graspobject1 = nullptr;
  buildauditcell(world1, robot1, obstacle1, graspobject1);

  checkworld(world1, *robot1, static_cast<unsigned int>(robot1->jo.size()), true);

  const geometry_msgs::Pose another_pose = makeAnotherPose();
  MotionObjects motion;
  MotionResult result;
  try
  {
    result = move_to_pose(another_pose, motion);
  }
  catch (const std::exception& ex)
  {
    return boundTheEnd(motionFailureStatus(ex));
  }
  // A stop of the arm that was not confirmed, or a plan never answered, has had
  // its Error line; the status says so too.
  const int status = result.unconfirmed || result.unanswered ? 1 : 0;
  // Interrupted: move_to_pose has completed the shutdown, and there is nothing to verify.
  if (!ros::ok())
    return boundTheEnd(status);

  tf2_ros::Buffer tfBuffer(ros::Duration(10.0));
  tf2_ros::TransformListener tfListener(tfBuffer);
  ros::Rate rate(10.0);

  while (node_handle.ok())
  {
    rate.sleep();

    // Each link has its own lookup: a failed one keeps that link's last position.
    for (joint& link : robot1->jo)
    {
      geometry_msgs::TransformStamped transformStamped;
      if (!lookupLink(tfBuffer, link.name, transformStamped))
        continue;
      link.p1[0] = static_cast<float>(transformStamped.transform.translation.x);
      link.p1[1] = static_cast<float>(transformStamped.transform.translation.y);
      link.p1[2] = static_cast<float>(transformStamped.transform.translation.z);
    }

    // The verdict reads link 7; a robot with fewer joints cannot give one.
    if (robot1->jo.size() < static_cast<size_t>(kLinkCount))
    {
      ROS_ERROR_STREAM("ROBOT FPE HAS NO JOINT FOR " << linkname(kLinkCount) << ", POSITION NOT VERIFIED");
      continue;
    }
    const joint& link7 = robot1->jo[kLinkCount - 1];
    const double epsilon = 0.001;
    const double dev_x = std::fabs(static_cast<double>(link7.p1[0]) - another_pose.position.x);
    const double dev_y = std::fabs(static_cast<double>(link7.p1[1]) - another_pose.position.y);
    if (dev_x <= epsilon && dev_y <= epsilon)
    {
      ROS_INFO_STREAM(" ROBOT MOVED TO INTENDED POSITION. x/y deviations are " << dev_x << "/" << dev_y);
      break;
    }
    ROS_ERROR_STREAM("ROBOT DID NOT MOVE TO INTENDED POSITION. x/y deviations are " << dev_x << "/" << dev_y);
  }
  return boundTheEnd(status);
}
