// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "planning_interface/server_wait.h"

#include <stdexcept>

#include <ros/console.h>
#include <ros/init.h>

namespace moveit
{
namespace planning_interface
{
namespace detail
{
namespace
{
// Short enough that a Ctrl-C ends the wait without a noticeable delay.
const ros::WallDuration kPollPeriod(0.05);
const ros::WallDuration kFirstNotice(0.5);
const ros::WallDuration kNoticeEvery(5.0);
}  // namespace

// Keeps zero as zero, since waitForServer() reads a zero time as no deadline; now plus zero would
// expire at once.
ros::WallTime deadlineAfter(const ros::WallDuration& limit)
{
  return limit.isZero() ? ros::WallTime() : ros::WallTime::now() + limit;
}

bool waitForServer(const std::string& logger, const std::string& server, const std::function<bool()>& available,
                   const ros::WallTime& deadline, const std::function<std::string()>& diagnosis)
{
  // Runs the diagnosis only when a message is written, as it may itself query a server. The
  // leading space is added only to a text that is not empty.
  const auto diagnosed = [&] {
    const std::string why = diagnosis ? diagnosis() : std::string();
    return why.empty() ? std::string() : " " + why;
  };
  ros::WallTime next_notice = ros::WallTime::now() + kFirstNotice;
  while (ros::ok())
  {
    // Checked before the deadline, so a server that is already up passes even when earlier waits
    // used up a shared deadline.
    if (available())
      return true;
    const ros::WallTime now = ros::WallTime::now();
    if (!deadline.isZero() && now >= deadline)
      throw std::runtime_error("Unable to connect to " + server + " within the allotted time" + diagnosed());
    if (now >= next_notice)
    {
      ROS_INFO_NAMED(logger, "Waiting for %s%s ...", server.c_str(), diagnosed().c_str());
      next_notice = now + kNoticeEvery;
    }
    // Wall time keeps the polling going when a simulated ROS clock stands still.
    kPollPeriod.sleep();
  }
  return false;
}

}  // namespace detail
}  // namespace planning_interface
}  // namespace moveit
