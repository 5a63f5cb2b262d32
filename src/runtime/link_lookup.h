// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_LINK_LOOKUP_H
#define CELLWORK_LINK_LOOKUP_H

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <geometry_msgs/TransformStamped.h>
#include <ros/ros.h>
#include <tf2/exceptions.h>
#include <tf2_ros/buffer.h>

#include "cycle_health.h"
#include "datalink/joint.h"
#include "datalink/scenario.h"
#include "registration_check.h"
#include "transform_check.h"

// Looks up "world" from `frame` at the latest time into transformStamped.
// A lookup fails when tf2 throws, and also when its result is not current or
// not finite (checkTransform): either way the programs' common policy logs
// one Warn line, pauses 0.1 s and returns false, and the caller stores nothing
// from the result. `failure`, where given, receives what failed.
inline bool lookupLink(const tf2_ros::Buffer& tfBuffer, const std::string& frame,
                       geometry_msgs::TransformStamped& transformStamped, LookupFailure* failure = nullptr)
{
  LookupFailure found;
  try
  {
    transformStamped = tfBuffer.lookupTransform("world", frame, ros::Time(0));
    const TransformVerdict verdict = checkTransform(transformStamped, frame, ros::Time::now());
    if (verdict.reason.empty())
      return true;
    found = { frame, verdict.reason, verdict.seconds, verdict.text, transformStamped.header.stamp };
  }
  catch (tf2::TransformException& ex)
  {
    found = { frame, "missing", 0.0, ex.what(), ros::Time() };
  }
  ROS_WARN("%s", found.text.c_str());
  ros::Duration(0.1).sleep();
  if (failure != nullptr)
    *failure = found;
  return false;
}

// One cycle's lookups of each link joint's frame, link 1 first, into the slot
// of the same index, after the cycle's turn at the registration check; the
// cycle then counts in the program's health status. Returns how many
// succeeded: kLinkCount for a complete cycle. The first failure ends the
// cycle, and the caller drops it (skipping its rate sleep).
inline int lookupLinks(const tf2_ros::Buffer& tfBuffer, const std::vector<joint>& jo,
                       std::array<geometry_msgs::TransformStamped, kLinkCount>& transformStamped,
                       RegistrationCheck& registration, CycleHealth& health)
{
  registration.poll();
  LookupFailure failure;
  int lookup_count = 0;
  while (lookup_count < kLinkCount &&
         lookupLink(tfBuffer, jo[lookup_count].name, transformStamped[lookup_count], &failure))
    ++lookup_count;
  ros::Time newest = failure.stamp;
  for (int i = 0; i < lookup_count; ++i)
    newest = std::max(newest, transformStamped[i].header.stamp);
  health.cycle(lookup_count == kLinkCount, failure, newest);
  return lookup_count;
}

#endif
