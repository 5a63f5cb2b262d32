// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_SIM_MOTION_ACTION_H
#define CELLWORK_SIM_MOTION_ACTION_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <actionlib/server/simple_action_server.h>

#include <cellwork/MoveToPoseAction.h>

#include "sim/callback_threads.h"
#include "sim/memory_trim.h"
#include "sim/planning_service.h"
#include "sim/stand_in_arm.h"

namespace cellwork_sim
{
// The move_group action. Its goals, cancels and preemption are handled on a queue and thread of
// their own, taken from the checked topics of the request gate, so that a cancel waits behind
// nothing. A goal runs on actionlib's execution thread: planned (or its given trajectory
// checked), then played on the arm in real time until it is done or preempted; a preempt wakes
// the motion at once.
class MotionAction
{
public:
  // States published `rate` times a second along a motion.
  MotionAction(PlanningService& planning, StandInArm& arm, MemoryTrim& trim, double rate);
  // The execution thread and the queue's thread stop before the members they use go away.
  ~MotionAction();
  MotionAction(const MotionAction&) = delete;
  MotionAction& operator=(const MotionAction&) = delete;

private:
  void execute(const cellwork::MoveToPoseGoal& goal);
  void report(const char* state);
  bool play(const TimedTrajectory& traj);
  bool waitForPreempt(std::chrono::steady_clock::time_point until);
  void wakeMotion();

  CallbackThreads threads_;
  PlanningService& planning_;
  StandInArm& arm_;
  MemoryTrim& trim_;
  const double dt_;
  std::unique_ptr<actionlib::SimpleActionServer<cellwork::MoveToPoseAction>> action_;

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
};

}  // namespace cellwork_sim

#endif  // CELLWORK_SIM_MOTION_ACTION_H
