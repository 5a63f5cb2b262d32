// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_MOTION_GUARD_H
#define CELLWORK_MOTION_GUARD_H

// Holds an interrupt back while the arm moves, so that the program can stop the
// arm before ROS shuts down: roscpp's shutdown closes the connections that
// would carry the stop, and it starts as soon as SIGINT (roscpp's handler),
// SIGTERM (handleSigterm) or the master's shutdown request (a node-name clash,
// rosnode kill) has asked for it. While a guard exists it takes these
// interrupts first. Outside the motion it passes them on at once, as if it
// were not there; during the motion it holds them until endMotion(). Passing
// on is what roscpp's SIGINT handler and handleSigterm do themselves:
// ros::requestShutdown(). When the guard ends after an interrupt, or while ROS
// shuts down, it completes the shutdown. One guard at a time.
class MotionGuard
{
public:
  MotionGuard();
  ~MotionGuard();
  MotionGuard(const MotionGuard&) = delete;
  MotionGuard& operator=(const MotionGuard&) = delete;

  // An interrupt has come since the guard was made (held or passed on).
  bool interrupted() const;

  // Has the master's shutdown request come to the guard too (until then it goes
  // to roscpp's own handler, which is the same outside the motion). Takes up to
  // 0.1 s on the first call in the process, waiting for roscpp's XML-RPC
  // thread, so the caller makes it where that costs nothing; beginMotion()
  // makes it if need be.
  void takeMasterRequests();

  // The motion starts: from now on interrupts are held. False, and nothing
  // held, when an interrupt has already come or ROS is shutting down. Also
  // brackets short steps that an interrupt must not cut in two (registering
  // subscriptions with the master).
  bool beginMotion();
  // The motion is over (ended, or stopped as far as it can be): a held
  // interrupt is passed on now.
  void endMotion();
};

#endif
