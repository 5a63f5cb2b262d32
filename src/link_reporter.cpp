// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// link_reporter: mirrors the seven link poses of the arm into the world model
// ten times a second, logs them, and keeps the detected-humans count.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include <geometry_msgs/TransformStamped.h>
#include <ros/ros.h>
#include <std_msgs/UInt32.h>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>

#include "datalink/scenario.h"
#include "runtime/cycle_health.h"
#include "runtime/link_lookup.h"
#include "runtime/registration_check.h"
#include "runtime/sigterm.h"

// Written by the subscription callback on the spinner thread, read by the loop
// and the health status: the count, and when it came (steady clock, 0: never).
std::atomic<uint32_t> gvar(0);
std::atomic<int64_t> g_heard(0);

int64_t steadyNow()
{
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

void pub(const std_msgs::UInt32::ConstPtr& msg)
{
  // Printed as the signed view of the 32-bit pattern, as the model stores it.
  ROS_INFO("I heard: [%i]", static_cast<int>(msg->data));
  gvar.store(msg->data);
  g_heard.store(steadyNow());
}

void reportHumans(diagnostic_updater::DiagnosticStatusWrapper& status)
{
  status.add("Detected humans", static_cast<int>(gvar.load()));
  const int64_t heard = g_heard.load();
  if (heard == 0)
    status.add("Humans message age", "none received");
  else
    status.addf("Humans message age", "%.1f s",
                std::chrono::duration<double>(std::chrono::steady_clock::duration(steadyNow() - heard)).count());
}

int main(int argc, char** argv)
{
  ros::init(argc, argv, "ROSNODE1");
  handleSigterm();
  ros::NodeHandle node_handle("namespace_name");
  ros::AsyncSpinner spinner(1);
  spinner.start();

  ROS_INFO("HELLO, WORLD");

  world world1;
  robotfpe* robot1 = nullptr;
  obstacle* obstacle1 = nullptr;
  graspobject* graspobject1 = nullptr;
  buildreportercell(world1, robot1, obstacle1, graspobject1);

  ros::Subscriber sub = node_handle.subscribe("updateDectectedHumans", 1000, pub);

  tf2_ros::Buffer tfBuffer(ros::Duration(10.0));
  tf2_ros::TransformListener tfListener(tfBuffer);
  ros::Rate rate(10.0);
  RegistrationCheck registration;
  CycleHealth health("link_reporter", registration, reportHumans);

  while (node_handle.ok())
  {
    // Two's-complement narrowing: 4294967295 becomes -1.
    world1.humans->humannum = static_cast<int>(gvar.load());

    // A failed cycle is dropped whole: nothing is stored.
    std::array<geometry_msgs::TransformStamped, kLinkCount> transformStamped;
    if (lookupLinks(tfBuffer, robot1->jo, transformStamped, registration, health) < kLinkCount)
      continue;

    for (int i = 0; i < kLinkCount; ++i)
    {
      joint& link = robot1->jo[i];
      const geometry_msgs::Vector3& t = transformStamped[i].transform.translation;
      link.p1[0] = static_cast<float>(t.x);
      link.p1[1] = static_cast<float>(t.y);
      link.p1[2] = static_cast<float>(t.z);
      ROS_INFO_STREAM(link.name << " Position is " << " x = " << link.p1[0] << ", y = " << link.p1[1]
                                << ", z = " << link.p1[2]);
    }
    for (int i = 0; i < kLinkCount; ++i)
    {
      joint& link = robot1->jo[i];
      const geometry_msgs::Quaternion& r = transformStamped[i].transform.rotation;
      link.or2.w = r.w;
      link.or2.x = r.x;
      link.or2.y = r.y;
      link.or2.z = r.z;
      ROS_INFO_STREAM(link.name << " Orientation is " << " w = " << link.or2.w << ", x = " << link.or2.x
                                << ", y = " << link.or2.y << ", z = " << link.or2.z);
    }

    rate.sleep();
  }
  // Ended because the master is gone or was restarted: a supervisor restarts the program.
  return registration.lost() ? 1 : 0;
}
