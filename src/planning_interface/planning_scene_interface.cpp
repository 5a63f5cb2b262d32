// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "planning_interface/planning_scene_interface.h"

#include <cellwork/GetPlanningScene.h>
#include <ros/console.h>

#include "planning_interface/server_wait.h"

namespace moveit
{
namespace planning_interface
{
namespace
{
constexpr char kLogger[] = "planning_scene_interface";
}

// scene_client_ is built from nh_, so nh_ must stay declared first in the class.
PlanningSceneInterface::PlanningSceneInterface(const std::string& ns, bool wait)
  : nh_(ns), scene_client_(nh_.serviceClient<cellwork::GetPlanningScene>("get_planning_scene"))
{
  // The zero deadline means no limit, so this wait cannot time out and throw. Its result may be
  // ignored because getKnownObjectNames() checks ROS again.
  if (wait)
    detail::waitForServer(kLogger, "planning scene service '" + scene_client_.getService() + "'",
                          [this] { return scene_client_.exists(); }, ros::WallTime());
}

std::vector<std::string> PlanningSceneInterface::getKnownObjectNames()
{
  cellwork::GetPlanningScene srv;
  // A failure returns the same empty list as a scene without objects; only the Error line tells
  // them apart.
  if (!ros::ok() || !scene_client_.call(srv))
  {
    ROS_ERROR_NAMED(kLogger, "getKnownObjectNames: service '%s' failed", scene_client_.getService().c_str());
    return {};
  }
  return srv.response.object_ids;
}

}  // namespace planning_interface
}  // namespace moveit
