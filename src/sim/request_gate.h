// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_SIM_REQUEST_GATE_H
#define CELLWORK_SIM_REQUEST_GATE_H

#include <string>

#include <actionlib_msgs/GoalID.h>
#include <ros/message_event.h>
#include <ros/publisher.h>
#include <ros/subscriber.h>
#include <ros/time.h>
#include <ros/wall_timer.h>

#include <cellwork/MoveToPoseActionGoal.h>

#include "sim/callback_threads.h"
#include "sim/memory_trim.h"
#include "sim/request_guard.h"

namespace cellwork_sim
{
// The action server's goal and cancel topics, which only the request gate publishes to.
constexpr char kCheckedGoalTopic[] = "move_group/checked/goal";
constexpr char kCheckedCancelTopic[] = "move_group/checked/cancel";

// What of the action's goal and cancel topics reaches the action server, on a queue and thread
// of its own: goals within the size bounds, not stamped ahead of this clock and within their
// peer's rate are passed on to the checked topics, the others answered REJECTED (up to a rate)
// on the action's result topic; cancels go through the CancelFilter. Its timer trims memory.
class RequestGate
{
public:
  explicit RequestGate(MemoryTrim& trim);
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

private:
  void onGoal(const ros::MessageEvent<const cellwork::MoveToPoseActionGoal>& event);
  void refuseGoal(const cellwork::MoveToPoseActionGoal& msg, const std::string& why, int code, const ros::Time& now);
  void onCancel(const ros::MessageEvent<const actionlib_msgs::GoalID>& event);
  void onTrim(const ros::WallTimerEvent&);

  CallbackThreads threads_;
  MemoryTrim& trim_;
  // Used on the gate's one thread only.
  GoalAdmission admission_;
  RateBucket refusal_answers_;
  CancelFilter cancels_;
  unsigned long refused_goals_ = 0;

  ros::Publisher checked_goal_pub_, checked_cancel_pub_, refusal_pub_;
  ros::Subscriber goal_sub_, cancel_sub_;
  ros::WallTimer trim_timer_;
};

}  // namespace cellwork_sim

#endif  // CELLWORK_SIM_REQUEST_GATE_H
