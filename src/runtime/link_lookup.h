// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_LINK_LOOKUP_H
#define CELLWORK_LINK_LOOKUP_H

#include <array>
#include <string>
#include <vector>

#include <geometry_msgs/TransformStamped.h>
#include <ros/ros.h>
#include <tf2/exceptions.h>
#include <tf2_ros/buffer.h>

#include "check_cost.h"
#include "datalink/joint.h"
#include "datalink/scenario.h"
#include "registration_check.h"
#include "transform_check.h"

// Looks up "world" from `frame` at the latest time into transformStamped.
// A lookup fails when tf2 throws, and also when its result is not current or
// not finite (transformfault): either way the programs' common policy logs
// one Warn line, pauses 0.1 s and returns false, and the caller stores nothing
// from the result.
inline bool lookuplink(const tf2_ros::Buffer& tfBuffer, const std::string& frame,
                       geometry_msgs::TransformStamped& transformStamped)
{
  std::string fault;
  try
  {
    transformStamped = tfBuffer.lookupTransform("world", frame, ros::Time(0));
    if (checkcost::enabled())
    {
      checkcost::timer timing(checkcost::transform);
      fault = transformfault(transformStamped, frame, ros::Time::now());
    }
    if (fault.empty())
      return true;
  }
  catch (tf2::TransformException& ex)
  {
    fault = ex.what();
  }
  ROS_WARN("%s", fault.c_str());
  ros::Duration(0.1).sleep();
  return false;
}

// One cycle's lookups of each link joint's frame, link 1 first, into the slot
// of the same index, after the cycle's turn at the registration check.
// Returns how many succeeded: kLinkCount for a complete cycle. The first
// failure ends the cycle, and the caller drops it (skipping its rate sleep).
inline int lookuplinks(const tf2_ros::Buffer& tfBuffer, const std::vector<joint>& jo,
                       std::array<geometry_msgs::TransformStamped, kLinkCount>& transformStamped,
                       registrationcheck& registration)
{
  registration.poll();
  int lookupcount = 0;
  while (lookupcount < kLinkCount && lookuplink(tfBuffer, jo[lookupcount].name, transformStamped[lookupcount]))
    ++lookupcount;
  return lookupcount;
}

#endif
