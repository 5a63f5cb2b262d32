// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_MOTION_GUARD_H
#define CELLWORK_MOTION_GUARD_H

#include <functional>

#include <ros/node_handle.h>
#include <ros/wall_timer.h>

// Lets an interrupt stop the arm before ROS shuts down. roscpp's shutdown
// closes the connections that would carry the stop, and it starts as soon as
// SIGINT (roscpp's handler), SIGTERM (handle_sigterm) or the master's shutdown
// request (a node-name clash, rosnode kill) has asked for it. While a guard
// exists it takes these interrupts first. Outside the motion it passes them on
// at once, as if it were not there. During the motion it calls `stop` on the
// spinner thread within 10 ms, and again every 0.1 s so that a goal sent just
// after a stop is stopped too; it passes the interrupt on once the motion has
// returned, or 0.5 s after the first stop should the motion not return. When
// the guard ends after an interrupt, or while ROS shuts down, it completes the
// shutdown. One guard at a time; the caller's spinner must serve the global
// callback queue.
class motionguard
{
public:
  explicit motionguard(std::function<void()> stop);
  ~motionguard();
  motionguard(const motionguard&) = delete;
  motionguard& operator=(const motionguard&) = delete;

  // An interrupt has come since the guard was made.
  bool interrupted() const;

  // Has the master's shutdown request come to the guard too (until then it goes
  // to roscpp's own handler, which is the same outside the motion). The first
  // call in the process waits for roscpp's XML-RPC thread, up to 0.1 s; move()
  // makes it if need be.
  void takemasterrequests();

  // Runs `motion` unless an interrupt has come; returns whether it ran.
  bool move(const std::function<void()>& motion);

private:
  void ontick(const ros::WallTimerEvent&);

  std::function<void()> stop_;
  ros::NodeHandle node_handle_;
  ros::WallTimer timer_;
  ros::WallTime first_stop_, last_stop_;
};

#endif
