// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// layout_probe: tests the size of the scenario's joint list once, then on
// every cycle in which all seven link frames resolve runs the world-model
// integrity checks on the scenario.
#include <array>

#include <geometry_msgs/TransformStamped.h>
#include <ros/ros.h>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>

#include "datalink/checkworld.h"
#include "datalink/scenario.h"
#include "runtime/cycle_health.h"
#include "runtime/link_lookup.h"
#include "runtime/registration_check.h"
#include "runtime/sigterm.h"

int main(int argc, char** argv)
{
  ros::init(argc, argv, "TestNode");
  handleSigterm();
  ros::NodeHandle node_handle("namespace_name");
  ros::AsyncSpinner spinner(1);
  spinner.start();

  ROS_INFO("Welcome to Test Code");

  robot o7;
  robotfpe o8;
  world o9;
  o9.provision();
  addlinkjoints(o7);
  // Runs on the unnamed joints; the scenario appends seven, so this reports 7.
  if (o7.jo.size() == 5)
    ROS_INFO("SIZE IS 5");
  else
    ROS_INFO_STREAM("SIZE IS NOT 5 but was " << o7.jo.size());
  namelinkjoints(o7);
  finishsplitcell(o8, o9);

  tf2_ros::Buffer tfBuffer(ros::Duration(10.0));
  tf2_ros::TransformListener tfListener(tfBuffer);
  ros::Rate rate(10.0);
  RegistrationCheck registration;
  CycleHealth health("layout_probe", registration);

  while (node_handle.ok())
  {
    // An incomplete cycle runs no check.
    std::array<geometry_msgs::TransformStamped, kLinkCount> transformStamped;
    const int lookup_count = lookupLinks(tfBuffer, o7.jo, transformStamped, registration, health);
    if (lookup_count < kLinkCount)
      continue;

    checkworld(o9, o8, lookup_count, false);

    rate.sleep();
  }
  // Ended because the master is gone or was restarted: a supervisor restarts the program.
  return registration.lost() ? 1 : 0;
}
