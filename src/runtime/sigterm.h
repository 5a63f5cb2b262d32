// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_SIGTERM_H
#define CELLWORK_SIGTERM_H

#include <csignal>

#include <ros/init.h>

namespace sigterm_detail
{
// What roscpp's own SIGINT handler does: the shutdown itself runs in roscpp's
// thread, which unregisters the node from the master.
inline void onSigterm(int)
{
  ros::requestShutdown();
}
}  // namespace sigterm_detail

// SIGTERM (kill, systemd, roslaunch after its SIGINT) ends the program as Ctrl-C
// does, in order and with status 0. Call right after ros::init; roscpp installs
// its SIGINT handler itself when the first node handle starts ROS.
inline void handleSigterm()
{
  struct sigaction action = {};
  action.sa_handler = sigterm_detail::onSigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
}

#endif
