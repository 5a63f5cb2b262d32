// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "sim/cell_markers.h"

#include <algorithm>
#include <cmath>

#include <kdl/frames.hpp>

namespace cellwork_sim
{
namespace
{
// Marker scales are in metres, in the units of the frame the marker is drawn in.
constexpr double kAxisLength = 0.15;
constexpr double kAxisDiameter = 0.012;
constexpr double kPathWidth = 0.008;

std_msgs::ColorRGBA color(float r, float g, float b, float a)
{
  std_msgs::ColorRGBA c;
  c.r = r;
  c.g = g;
  c.b = b;
  c.a = a;
  return c;
}

// RViz matches markers by namespace and id, so a DELETE removes only what was added under the same
// pair. The identity orientation is set because an all-zero quaternion is not a rotation.
visualization_msgs::Marker marker(const std::string& frame, const std::string& ns, int id, bool shown)
{
  visualization_msgs::Marker m;
  m.header.frame_id = frame;  // stamp 0: RViz uses the latest transform
  m.ns = ns;
  m.id = id;
  m.action = shown ? visualization_msgs::Marker::ADD : visualization_msgs::Marker::DELETE;
  m.pose.orientation.w = 1.0;
  return m;
}

geometry_msgs::Quaternion toMsg(const KDL::Rotation& r)
{
  geometry_msgs::Quaternion q;
  r.GetQuaternion(q.x, q.y, q.z, q.w);
  return q;
}
}  // namespace

visualization_msgs::MarkerArray toMarkers(const CellView& view)
{
  visualization_msgs::MarkerArray out;

  // An arrow points along its pose's x axis: turn that onto each axis of the goal.
  const KDL::Rotation goal = KDL::Rotation::Quaternion(view.goal.orientation.x, view.goal.orientation.y,
                                                       view.goal.orientation.z, view.goal.orientation.w);
  // RotZ(90°) carries x onto y, and RotY(-90°) carries x onto z; a positive turn about y would
  // point the arrow along -z.
  const KDL::Rotation turns[3] = { KDL::Rotation::Identity(), KDL::Rotation::RotZ(M_PI / 2),
                                   KDL::Rotation::RotY(-M_PI / 2) };
  for (int axis = 0; axis < 3; ++axis)
  {
    // All three ids go out even without a goal, as deletions, so that the arrows of an earlier
    // goal disappear.
    visualization_msgs::Marker m = marker(view.frame, "goal", axis, view.has_goal);
    if (view.has_goal)
    {
      m.type = visualization_msgs::Marker::ARROW;
      m.pose.position = view.goal.position;
      // The turn is on the right, so it acts about the goal's own axes and not those of
      // view.frame.
      m.pose.orientation = toMsg(goal * turns[axis]);
      m.scale.x = kAxisLength;
      m.scale.y = kAxisDiameter;
      m.scale.z = 2 * kAxisDiameter;
      m.color = color(axis == 0 ? 0.9f : 0.1f, axis == 1 ? 0.8f : 0.1f, axis == 2 ? 0.9f : 0.1f, 1.0f);
    }
    out.markers.push_back(m);
  }

  // A line strip needs two points to draw a segment.
  const bool has_path = view.path.size() >= 2;
  visualization_msgs::Marker path = marker(view.frame, "path", 0, has_path);
  if (has_path)
  {
    path.type = visualization_msgs::Marker::LINE_STRIP;
    path.points = view.path;
    path.scale.x = kPathWidth;
    path.color = color(1.0f, 0.55f, 0.0f, 1.0f);
  }
  out.markers.push_back(path);

  // Drawn in the base link's frame, since the limit is a distance from its origin. Scale is a
  // diameter: a reach of 0.8 m gives 1.6.
  if (view.max_reach > 0.0)
  {
    visualization_msgs::Marker reach = marker(view.base_link, "reach_limit", 0, true);
    reach.type = visualization_msgs::Marker::SPHERE;
    reach.scale.x = reach.scale.y = reach.scale.z = 2 * view.max_reach;
    reach.color = color(0.2f, 0.5f, 1.0f, 0.12f);
    out.markers.push_back(reach);
  }
  return out;
}

std::vector<geometry_msgs::Point> linkPath(const CellPlanner& planner, const TimedTrajectory& traj,
                                           const std::string& link, std::size_t max_points)
{
  std::vector<geometry_msgs::Point> points;
  const std::size_t n = traj.positions.size();
  // Both ends must fit, and max_points of 1 would make the divisor below zero.
  if (n == 0 || max_points < 2)
    return points;
  // This is (n - 1) / (max_points - 1) rounded up. With n = 11 and max_points = 4 the stride is 9
  // / 3 + 1 = 4, which takes samples 0, 4, 8 and 10.
  const std::size_t stride = n <= max_points ? 1 : (n - 2) / (max_points - 1) + 1;
  // The last step is cut to n - 1, and the loop ends only after that sample has been added.
  for (std::size_t k = 0;; k = std::min(k + stride, n - 1))
  {
    const KDL::Vector p = planner.linkPose(traj.positions[k], link).p;
    geometry_msgs::Point point;
    point.x = p.x();
    point.y = p.y();
    point.z = p.z();
    points.push_back(point);
    if (k == n - 1)
      break;
  }
  return points;
}

}  // namespace cellwork_sim
