// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_TRANSFORM_CHECK_H
#define CELLWORK_TRANSFORM_CHECK_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include <geometry_msgs/TransformStamped.h>
#include <ros/time.h>

// A lookup at the latest time returns the last transform the buffer holds,
// however old: when its publisher stops, the programs would go on reporting a
// frozen pose as current. Transforms older than this, in ROS time (the
// simulated clock under use_sim_time), count as failed lookups. The same bound
// holds for stamps ahead of the clock, which a clock that went back leaves in
// the buffer until fresh transforms replace them.
const double kMaxTransformAge = 1.0;

// True for a value that is finite and stays finite when narrowed to float
// (1e39 would become an infinity there); NaN fails the comparison.
inline bool finiteAsFloat(double v)
{
  return std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max());
}

// The outcome of checking a looked-up transform: why it cannot stand for the
// frame's current pose (reason, seconds for a stale or early stamp, and the
// text of a Warn line), or an empty reason when it can.
struct TransformVerdict
{
  std::string reason;  // "", "not finite", "stale" or "ahead"
  double seconds = 0.0;
  std::string text;
};

// Checks a looked-up transform of `frame` at ROS time `now`. A zero stamp is
// what a lookup returns for a chain of static transforms, which never age.
inline TransformVerdict checkTransform(const geometry_msgs::TransformStamped& transformStamped,
                                       const std::string& frame, const ros::Time& now,
                                       double max_age = kMaxTransformAge)
{
  const geometry_msgs::Vector3& t = transformStamped.transform.translation;
  const geometry_msgs::Quaternion& r = transformStamped.transform.rotation;
  TransformVerdict verdict;
  char text[256];
  if (!(finiteAsFloat(t.x) && finiteAsFloat(t.y) && finiteAsFloat(t.z) && finiteAsFloat(r.x) &&
        finiteAsFloat(r.y) && finiteAsFloat(r.z) && finiteAsFloat(r.w)))
  {
    std::snprintf(text, sizeof text,
                  "%s transform is not finite as float: translation (%g, %g, %g), rotation (%g, %g, %g, %g)",
                  frame.c_str(), t.x, t.y, t.z, r.x, r.y, r.z, r.w);
    verdict.reason = "not finite";
    verdict.text = text;
    return verdict;
  }
  const ros::Time& stamp = transformStamped.header.stamp;
  if (stamp.isZero())
    return verdict;
  // In nanoseconds: ros::Duration throws on differences beyond 68 years.
  const double age =
      1e-9 * static_cast<double>(static_cast<int64_t>(now.toNSec()) - static_cast<int64_t>(stamp.toNSec()));
  if (age > max_age)
  {
    std::snprintf(text, sizeof text, "%s transform is %.2f s old (limit %g s)", frame.c_str(), age, max_age);
    verdict.reason = "stale";
    verdict.seconds = age;
  }
  else if (age < -max_age)
  {
    std::snprintf(text, sizeof text,
                  "%s transform is stamped %.2f s ahead of ROS time (limit %g s): the clock went back, or the "
                  "publisher's clock is ahead",
                  frame.c_str(), -age, max_age);
    verdict.reason = "ahead";
    verdict.seconds = -age;
  }
  else
    return verdict;
  verdict.text = text;
  return verdict;
}

#endif
