// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_MANAGED_CONTROLLERS_H
#define CELLWORK_MANAGED_CONTROLLERS_H

#include <string>
#include <vector>

#include <ros/wall_timer.h>

#include "runtime/cell_owners.h"

namespace cellwork
{
// Where move_group runs MoveIt's ros_control plugin (its parameter
// `moveit_controller_manager`) there is no `controller_list`: the plugin sends
// its trajectories to the running JointTrajectoryController of the controller
// manager in `ros_control_namespace` that claims the group's joints, at
// `<controller>/follow_joint_trajectory`. Finds that controller by asking the
// manager (`controller_manager/list_controllers`); every call, to the master
// and to the manager, within `within`. False with the reason when there is none.
bool findManagedController(const std::string& move_group, const std::vector<std::string>& joints,
                           TrajectoryController* controller, std::string* why, const ros::WallDuration& within);
}  // namespace cellwork

#endif
