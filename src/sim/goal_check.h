// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_SIM_GOAL_CHECK_H
#define CELLWORK_SIM_GOAL_CHECK_H

#include <geometry_msgs/Pose.h>
#include <kdl/frames.hpp>

namespace cellwork_sim
{
enum class PoseCheck
{
  Valid,       // usable as it is
  Normalised,  // orientation was not a unit quaternion and has been scaled to one
  Invalid      // non-finite position or orientation, or a zero-length orientation
};

// Checks a pose goal and writes the pose to plan for into `out` (unchanged
// for Invalid). Planning must never see NaN or a degenerate rotation.
PoseCheck checkPoseGoal(const geometry_msgs::Pose& goal, geometry_msgs::Pose& out);

// The pose message of a KDL frame.
geometry_msgs::Pose toPose(const KDL::Frame& f);

}  // namespace cellwork_sim

#endif
