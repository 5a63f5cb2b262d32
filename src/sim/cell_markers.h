// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_SIM_CELL_MARKERS_H
#define CELLWORK_SIM_CELL_MARKERS_H

#include <string>
#include <vector>

#include <geometry_msgs/Point.h>
#include <geometry_msgs/Pose.h>
#include <visualization_msgs/MarkerArray.h>

#include "sim/cell_planner.h"

namespace cellwork_sim
{
// What the cell's RViz markers show: the goal of the latest request and the path its
// motion takes, in the pose reference frame, and the reach limit around the base link.
struct CellView
{
  std::string frame;
  bool has_goal = false;
  geometry_msgs::Pose goal;
  std::vector<geometry_msgs::Point> path;  // fewer than two points: no path
  std::string base_link;
  double max_reach = 0.0;  // <= 0: no limit, no marker
};

// The whole set, so that one latched message is the current view: the goal as axes (x
// red, y green, z blue; namespace "goal", ids 0-2), the path as a line (namespace "path")
// and the reach limit as a translucent sphere (namespace "reach_limit"). Goal and path
// are deleted when the view has none.
visualization_msgs::MarkerArray toMarkers(const CellView& view);

// Positions of `link` along a trajectory, at most max_points of them; the first and the
// last sample are always included.
std::vector<geometry_msgs::Point> linkPath(const CellPlanner& planner, const TimedTrajectory& traj,
                                           const std::string& link, std::size_t max_points);

}  // namespace cellwork_sim

#endif  // CELLWORK_SIM_CELL_MARKERS_H
