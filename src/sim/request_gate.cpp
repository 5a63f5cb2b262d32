// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "sim/request_gate.h"

#include <cstdio>

#include <ros/console.h>

#include <cellwork/MoveItErrorCodes.h>
#include <cellwork/MoveToPoseActionResult.h>

#include "sim/cell_planner.h"

namespace cellwork_sim
{
namespace
{
using Codes = cellwork::MoveItErrorCodes;
// Goals admitted per peer and second, with bursts of up to twice that.
constexpr double kGoalsPerPeer = 10.0;
// Refused goals answered (REJECTED) per second, all peers together; the others are only counted.
constexpr double kRefusalAnswers = 20.0;
// How far ahead of this host's clock a goal or cancel may be stamped (s), for clocks slightly apart.
constexpr double kStampMargin = 1.0;
}  // namespace

RequestGate::RequestGate(MemoryTrim& trim)
  : threads_(1)
  , trim_(trim)
  , admission_(kGoalsPerPeer, 2.0 * kGoalsPerPeer)
  , refusal_answers_(kRefusalAnswers, kRefusalAnswers)
  , cancels_(kStampMargin)
{
  ros::NodeHandle& nh = threads_.handle();
  checked_goal_pub_ = nh.advertise<cellwork::MoveToPoseActionGoal>(kCheckedGoalTopic, 50);
  checked_cancel_pub_ = nh.advertise<actionlib_msgs::GoalID>(kCheckedCancelTopic, 50);
  // The action server's own result publisher, for the goals refused before reaching it.
  refusal_pub_ = nh.advertise<cellwork::MoveToPoseActionResult>("move_group/result", 50);
  // Deep queues: these callbacks are quick, and a flood must not push a real request out.
  goal_sub_ = nh.subscribe("move_group/goal", 1000, &RequestGate::onGoal, this);
  cancel_sub_ = nh.subscribe("move_group/cancel", 1000, &RequestGate::onCancel, this);
  trim_timer_ = nh.createWallTimer(ros::WallDuration(1.0), &RequestGate::onTrim, this);
  threads_.start();
}

RequestGate::~RequestGate()
{
  threads_.stop();
}

void RequestGate::onGoal(const ros::MessageEvent<const cellwork::MoveToPoseActionGoal>& event)
{
  const cellwork::MoveToPoseActionGoal& msg = *event.getConstMessage();
  const std::string& peer = event.getPublisherName();
  const ros::Time now = ros::Time::now();
  int code = Codes::SUCCESS;
  std::string why = checkGoalSize(msg.goal_id.id, msg.goal, &code);
  if (!why.empty())
    trim_.due();
  else if (msg.goal_id.stamp > now + ros::Duration(kStampMargin))
  {
    // The action server takes the newest stamp for the newest goal: it would cancel every later goal.
    code = Codes::FAILURE;
    char ahead[96];
    std::snprintf(ahead, sizeof ahead, "the goal is stamped %.3f s ahead of this clock",
                  msg.goal_id.stamp.toSec() - now.toSec());
    why = ahead;
  }
  else if (!admission_.admit(peer, now))
  {
    code = Codes::FAILURE;
    why = "more than " + std::to_string(static_cast<int>(kGoalsPerPeer)) + " goals per second from '" +
          clipText(peer) + "'";
  }
  if (!why.empty())
  {
    refuseGoal(msg, why, code, now);
    return;
  }
  checked_goal_pub_.publish(event.getConstMessage());
  if (cancels_.goalForwarded(msg.goal_id.id, peer, now))
  {
    actionlib_msgs::GoalID cancel;
    cancel.id = msg.goal_id.id;
    checked_cancel_pub_.publish(cancel);
  }
}

// Answered with REJECTED and the reason, up to a rate; an id too long to echo is not answered.
void RequestGate::refuseGoal(const cellwork::MoveToPoseActionGoal& msg, const std::string& why, int code,
                             const ros::Time& now)
{
  ++refused_goals_;
  ROS_WARN_THROTTLE_NAMED(1.0, kServerLogger, "Refused a goal: %s (%lu goals refused so far)", why.c_str(),
                          static_cast<unsigned long>(refused_goals_));
  if (msg.goal_id.id.size() > kMaxNameBytes || !refusal_answers_.take(now))
    return;
  cellwork::MoveToPoseActionResult result;
  result.header.stamp = now;
  result.status.goal_id = msg.goal_id;
  result.status.status = actionlib_msgs::GoalStatus::REJECTED;
  result.status.text = why;
  result.result.error_code.val = code;
  refusal_pub_.publish(result);
}

void RequestGate::onCancel(const ros::MessageEvent<const actionlib_msgs::GoalID>& event)
{
  const actionlib_msgs::GoalID& cancel = *event.getConstMessage();
  const ros::Time now = ros::Time::now();
  switch (cancels_.check(cancel, event.getPublisherName(), now))
  {
    case CancelFilter::Verdict::Forward:
      checked_cancel_pub_.publish(event.getConstMessage());
      break;
    case CancelFilter::Verdict::Held:
      break;
    case CancelFilter::Verdict::Future:
      // In seconds as doubles: a difference of stamps far apart overflows ros::Duration.
      ROS_WARN_THROTTLE_NAMED(1.0, kServerLogger,
                              "Ignored a cancel request from '%s' stamped %.3f s ahead of this clock",
                              clipText(event.getPublisherName()).c_str(), cancel.stamp.toSec() - now.toSec());
      break;
    case CancelFilter::Verdict::TooLong:
      ROS_WARN_THROTTLE_NAMED(1.0, kServerLogger, "Ignored a cancel request from '%s': its goal id is %lu bytes long",
                              clipText(event.getPublisherName()).c_str(),
                              static_cast<unsigned long>(cancel.id.size()));
      break;
  }
}

void RequestGate::onTrim(const ros::WallTimerEvent&)
{
  trim_.runIfDue();
}

}  // namespace cellwork_sim
