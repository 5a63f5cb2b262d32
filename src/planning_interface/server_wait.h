// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_PLANNING_INTERFACE_SERVER_WAIT_H
#define CELLWORK_PLANNING_INTERFACE_SERVER_WAIT_H

#include <functional>
#include <string>

#include <ros/wall_timer.h>

namespace moveit
{
namespace planning_interface
{
namespace detail
{
// Polls `available` until it holds. Logs at Info on `logger` which server it
// waits for (after half a second, then every 5 s). Returns false at once when
// ROS shuts down; throws std::runtime_error naming `server` when `deadline`
// (zero: none) passes first. `diagnosis`, if given, is asked at each notice and
// at the deadline for what may be wrong; its text, unless empty, follows the
// server's name in both.
bool waitForServer(const std::string& logger, const std::string& server, const std::function<bool()>& available,
                   const ros::WallTime& deadline,
                   const std::function<std::string()>& diagnosis = std::function<std::string()>());

// The deadline for a wait of `limit` starting now; zero means no limit.
ros::WallTime deadlineAfter(const ros::WallDuration& limit);

}  // namespace detail
}  // namespace planning_interface
}  // namespace moveit

#endif
