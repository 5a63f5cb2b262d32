// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_PLANNING_INTERFACE_PLANNING_SCENE_INTERFACE_H
#define CELLWORK_PLANNING_INTERFACE_PLANNING_SCENE_INTERFACE_H

#include <string>
#include <vector>

#include <ros/node_handle.h>

namespace moveit
{
namespace planning_interface
{
// The simulated cell's planning scene has no collision objects; this has the
// shape of MoveIt's PlanningSceneInterface for the programs that create one.
class PlanningSceneInterface
{
public:
  // With `wait`, blocks until the server's planning-scene service is there
  // (no time limit; returns early when ROS shuts down).
  explicit PlanningSceneInterface(const std::string& ns = "", bool wait = true);

  std::vector<std::string> getKnownObjectNames();

private:
  ros::NodeHandle nh_;
  ros::ServiceClient scene_client_;
};

}  // namespace planning_interface
}  // namespace moveit

#endif
