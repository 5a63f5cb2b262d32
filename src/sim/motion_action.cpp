// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "sim/motion_action.h"

#include <algorithm>

#include <ros/console.h>

#include <cellwork/MoveItErrorCodes.h>

#include "sim/request_gate.h"

namespace cellwork_sim
{
namespace
{
using Codes = cellwork::MoveItErrorCodes;

// The action's goal and cancel topics, as the action server resolves them, come from the gate.
ros::M_string checkedTopicRemappings()
{
  const ros::NodeHandle nh;
  return { { nh.resolveName("move_group/goal"), nh.resolveName(kCheckedGoalTopic) },
           { nh.resolveName("move_group/cancel"), nh.resolveName(kCheckedCancelTopic) } };
}
}  // namespace

MotionAction::MotionAction(PlanningService& planning, StandInArm& arm, MemoryTrim& trim, double rate)
  : threads_(1, checkedTopicRemappings()), planning_(planning), arm_(arm), trim_(trim), dt_(1.0 / rate)
{
  action_.reset(new actionlib::SimpleActionServer<cellwork::MoveToPoseAction>(
      threads_.handle(), "move_group", [this](const cellwork::MoveToPoseGoalConstPtr& goal) { execute(*goal); },
      false));
  action_->registerPreemptCallback([this] { wakeMotion(); });
  action_->start();
  threads_.start();
}

// Nothing may leave a destructor: a shutdown that fails at exit is reported, not thrown.
MotionAction::~MotionAction()
{
  threads_.stop();
  try
  {
    action_->shutdown();
  }
  catch (const std::exception& e)
  {
    ROS_ERROR_NAMED(kServerLogger, "Action server shutdown failed: %s", e.what());
  }
}

void MotionAction::execute(const cellwork::MoveToPoseGoal& goal)
{
  const StandInArm::Motion motion(arm_);

  // As move_group does, IDLE follows the result.
  struct Idle
  {
    ~Idle()
    {
      try
      {
        action.report("IDLE");
      }
      catch (const std::exception& e)
      {
        ROS_ERROR_NAMED(kServerLogger, "IDLE feedback failed: %s", e.what());
      }
      action.trim_.due();
    }
    MotionAction& action;
  } idle{ *this };

  cellwork::MoveToPoseResult result;
  const bool planning = goal.trajectory.points.empty();
  if (planning)
    report("PLANNING");
  const PlanOutcome out = planning ? planning_.planPose(goal.group, goal.end_effector_link, goal.pose) :
                                     planning_.checkGiven(goal.group, goal.trajectory);
  result.error_code.val = out.code;
  result.planning_time = out.planning_time;
  if (out.code != Codes::SUCCESS)
  {
    action_->setAborted(result, out.message);
    return;
  }
  result.trajectory = toTrajectoryMsg(arm_.joints(), out.trajectory);
  report("MONITOR");
  const bool completed = play(out.trajectory);
  arm_.stop();
  if (!completed)
  {
    result.error_code.val = Codes::PREEMPTED;
    action_->setPreempted(result, "preempted by a new goal or a cancel request");
    return;
  }
  ROS_INFO_NAMED(kServerLogger, "Motion complete");
  action_->setSucceeded(result);
}

void MotionAction::report(const char* state)
{
  cellwork::MoveToPoseFeedback feedback;
  feedback.state = state;
  action_->publishFeedback(feedback);
}

// Publishes the states along the trajectory in real time, the last one exactly
// its final point. False when preempted; the arm then stays where it got to.
bool MotionAction::play(const TimedTrajectory& traj)
{
  const double duration = traj.times.back();
  const auto start = std::chrono::steady_clock::now();
  const ros::Time started = ros::Time::now();
  for (std::size_t k = 1;; ++k)
  {
    if (action_->isPreemptRequested() || !ros::ok())
    {
      ROS_INFO_NAMED(kServerLogger, "Motion preempted after %.3f s",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      return false;
    }
    const double t = std::min(static_cast<double>(k) * dt_, duration);
    if (waitForPreempt(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(t))))
      continue;
    if (t >= duration)
    {
      arm_.moveTo({ traj.positions.back(), traj.velocities.back() }, started + ros::Duration(duration));
      return true;
    }
    arm_.moveTo(sampleAt(traj, t), started + ros::Duration(t));
  }
}

// True when woken by a preempt request before `until`. The action server calls the preempt
// callback under its own lock, which isPreemptRequested() takes too: so the wait does not
// ask the action server, it only consumes the wake-up, and play() asks once awake.
bool MotionAction::waitForPreempt(std::chrono::steady_clock::time_point until)
{
  std::unique_lock<std::mutex> lock(wake_mutex_);
  const bool woken = wake_.wait_until(lock, until, [this] { return woken_; });
  woken_ = false;
  return woken;
}

void MotionAction::wakeMotion()
{
  std::lock_guard<std::mutex> lock(wake_mutex_);
  woken_ = true;
  wake_.notify_all();
}

}  // namespace cellwork_sim
