// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "sim/goal_check.h"

#include <algorithm>
#include <cmath>

namespace cellwork_sim
{
namespace
{
// Below this norm the direction of the quaternion is rounding noise.
constexpr double kMinQuaternionNorm = 1e-6;
// Deviations this small come from serialising unit quaternions and need no warning.
constexpr double kUnitTolerance = 1e-6;
}  // namespace

PoseCheck checkPoseGoal(const geometry_msgs::Pose& goal, geometry_msgs::Pose& out)
{
  const auto& p = goal.position;
  const auto& q = goal.orientation;
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
    return PoseCheck::Invalid;
  if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.w))
    return PoseCheck::Invalid;
  // Scale by the largest component first so that huge finite values do not overflow.
  const double largest = std::max({ std::fabs(q.x), std::fabs(q.y), std::fabs(q.z), std::fabs(q.w) });
  if (largest == 0.0)
    return PoseCheck::Invalid;
  const double sx = q.x / largest, sy = q.y / largest, sz = q.z / largest, sw = q.w / largest;
  const double scaled_norm = std::sqrt(sx * sx + sy * sy + sz * sz + sw * sw);
  const double norm = largest * scaled_norm;
  if (norm < kMinQuaternionNorm)
    return PoseCheck::Invalid;

  out = goal;
  out.orientation.x = sx / scaled_norm;
  out.orientation.y = sy / scaled_norm;
  out.orientation.z = sz / scaled_norm;
  out.orientation.w = sw / scaled_norm;
  return std::fabs(norm - 1.0) > kUnitTolerance ? PoseCheck::Normalised : PoseCheck::Valid;
}

geometry_msgs::Pose toPose(const KDL::Frame& f)
{
  geometry_msgs::Pose p;
  p.position.x = f.p.x();
  p.position.y = f.p.y();
  p.position.z = f.p.z();
  f.M.GetQuaternion(p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w);
  return p;
}

}  // namespace cellwork_sim
