// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// zone_monitor: measures the seven link positions of the arm ten times a
// second and, from the first link found in its unsafe region on, reports the
// unsafe position on every complete cycle.
#include <array>
#include <atomic>

#include <geometry_msgs/TransformStamped.h>
#include <ros/ros.h>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>

#include "datalink/scenario.h"
#include "runtime/cycle_health.h"
#include "runtime/link_lookup.h"
#include "runtime/registration_check.h"
#include "runtime/sigterm.h"
#include "runtime/zone_rule.h"

// Unsafe flags, one per link; they latch for the life of the process.
bool s1 = false, s2 = false, s3 = false, s4 = false, s5 = false, s6 = false, s7 = false;

namespace
{
bool* const kFlags[kLinkCount] = { &s1, &s2, &s3, &s4, &s5, &s6, &s7 };
const float kThresholds[kLinkCount] = { 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f };

// The link whose flag latched first (0: none), for the health status's thread.
std::atomic<int> g_latched(0);

bool anyFlag()
{
  for (bool* flag : kFlags)
    if (*flag)
      return true;
  return false;
}

void reportLatch(diagnostic_updater::DiagnosticStatusWrapper& status)
{
  const int latched = g_latched.load();
  if (latched == 0)
  {
    status.add("Unsafe latch", "clear");
    return;
  }
  status.add("Unsafe latch", "latched by " + linkname(latched));
  status.mergeSummaryf(diagnostic_msgs::DiagnosticStatus::ERROR, "unsafe position, first of %s",
                       linkname(latched).c_str());
}
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "ZoneMonitor");
  handleSigterm();
  ros::NodeHandle node_handle("namespace_name");
  ros::AsyncSpinner spinner(1);
  spinner.start();

  ROS_INFO("WELCOME TO ZONE MONITOR");

  robot o7;
  robotfpe o8;
  world o9;
  o9.provision();
  addlinkjoints(o7);
  namelinkjoints(o7);
  setinitiallinkvalues(o7);
  finishsplitcell(o8, o9);

  tf2_ros::Buffer tfBuffer(ros::Duration(10.0));
  tf2_ros::TransformListener tfListener(tfBuffer);
  ros::Rate rate(10.0);
  RegistrationCheck registration;
  CycleHealth health("zone_monitor", registration, reportLatch);

  while (node_handle.ok())
  {
    // A failed cycle is dropped whole: no position is stored and no rule runs.
    std::array<geometry_msgs::TransformStamped, kLinkCount> transformStamped;
    if (lookupLinks(tfBuffer, o7.jo, transformStamped, registration, health) < kLinkCount)
      continue;

    for (int i = 0; i < kLinkCount; ++i)
    {
      joint& link = o7.jo[i];
      const geometry_msgs::Vector3& t = transformStamped[i].transform.translation;
      link.p1[0] = static_cast<float>(t.x);
      link.p1[1] = static_cast<float>(t.y);
      link.p1[2] = static_cast<float>(t.z);
      if (unsafe(link.p1, kThresholds[i]))
      {
        *kFlags[i] = true;
        int none = 0;
        g_latched.compare_exchange_strong(none, i + 1);
      }
    }
    if (anyFlag())
      ROS_INFO(" THE ROBOT HAS REACHED IN AN UNSAFE POSITION ");

    rate.sleep();
  }
  // Ended because the master is gone or was restarted: a supervisor restarts the program.
  return registration.lost() ? 1 : 0;
}
