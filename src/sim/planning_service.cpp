// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "sim/planning_service.h"

#include <ros/console.h>
#include <ros/node_handle.h>
#include <visualization_msgs/MarkerArray.h>

#include <cellwork/MoveItErrorCodes.h>

#include "sim/goal_check.h"

namespace cellwork_sim
{
namespace
{
using Codes = cellwork::MoveItErrorCodes;
// Enough points for a smooth line in RViz, few enough for a small marker message.
constexpr std::size_t kMaxPathPoints = 500;
// Planning requests worked on at once; more are refused at once rather than queued.
constexpr int kPlanningSlots = 4;
// Threads beyond the slots, for refusing what comes while all of them are busy.
constexpr int kPlanningThreads = kPlanningSlots + 2;
}  // namespace

PlanningService::PlanningService(const CellPlanner& planner, StandInArm& arm, double dt)
  : threads_(kPlanningThreads), planner_(planner), arm_(arm), dt_(dt)
{
  const GroupConfig& g = planner_.config();
  view_.frame = g.pose_reference_frame;
  view_.base_link = g.base_link;
  view_.max_reach = g.max_reach;
  markers_pub_ = ros::NodeHandle("~").advertise<visualization_msgs::MarkerArray>("markers", 1, true);
  showView(nullptr, {});
}

PlanningService::~PlanningService()
{
  threads_.stop();
}

void PlanningService::serve()
{
  plan_srv_ = threads_.handle().advertiseService("plan_pose", &PlanningService::onPlan, this);
  threads_.start();
}

PlanOutcome PlanningService::planPose(const std::string& group, const std::string& link,
                                      const geometry_msgs::Pose& pose)
{
  PlanOutcome out = planner_.plan(group, link, pose, arm_.positions(), dt_);
  if (out.code == Codes::SUCCESS)
    ROS_INFO_NAMED(kServerLogger, "Planned a %.3f s motion in %.3f ms", out.trajectory.times.back(),
                   out.planning_time * 1e3);
  else
    ROS_WARN_NAMED(kServerLogger, "Planning failed (%d): %s", out.code, out.message.c_str());
  showPoseRequest(link, pose, out);
  return out;
}

PlanOutcome PlanningService::checkGiven(const std::string& group, const trajectory_msgs::JointTrajectory& trajectory)
{
  PlanOutcome out = planner_.checkTrajectory(group, trajectory, arm_.positions());
  if (out.code != Codes::SUCCESS)
    ROS_WARN_NAMED(kServerLogger, "Trajectory rejected (%d): %s", out.code, out.message.c_str());
  showTrajectory(out);
  return out;
}

bool PlanningService::onPlan(cellwork::PlanToPose::Request& req, cellwork::PlanToPose::Response& res)
{
  struct Slot
  {
    explicit Slot(std::atomic<int>& busy) : busy_(busy), taken_(busy_.fetch_add(1) < kPlanningSlots) {}
    ~Slot() { --busy_; }
    std::atomic<int>& busy_;
    const bool taken_;
  } slot(planning_);
  if (!slot.taken_)
  {
    ++refused_plans_;
    ROS_WARN_THROTTLE_NAMED(1.0, kServerLogger,
                            "Refused a planning request: %d requests are being planned already (%lu refused so far)",
                            kPlanningSlots, static_cast<unsigned long>(refused_plans_));
    res.error_code.val = Codes::FAILURE;
    return true;
  }
  const PlanOutcome out = planPose(req.group, req.end_effector_link, req.pose);
  res.error_code.val = out.code;
  res.planning_time = out.planning_time;
  if (out.code == Codes::SUCCESS)
    res.trajectory = toTrajectoryMsg(planner_.jointNames(), out.trajectory);
  return true;
}

// A pose request shows its goal, unless it was not a pose for a link of this group, and
// the path of that link when planning succeeded.
void PlanningService::showPoseRequest(const std::string& link, const geometry_msgs::Pose& pose,
                                      const PlanOutcome& out)
{
  geometry_msgs::Pose goal;
  const bool shown = out.code != Codes::INVALID_GROUP_NAME && out.code != Codes::INVALID_LINK_NAME &&
                     checkPoseGoal(pose, goal) != PoseCheck::Invalid;
  const std::string& ee = link.empty() ? planner_.config().end_effector_link : link;
  showView(shown ? &goal : nullptr, out.code == Codes::SUCCESS ?
                                        linkPath(planner_, out.trajectory, ee, kMaxPathPoints) :
                                        std::vector<geometry_msgs::Point>());
}

// A given trajectory shows where it takes the end-effector link, once it is accepted.
void PlanningService::showTrajectory(const PlanOutcome& out)
{
  if (out.code != Codes::SUCCESS)
  {
    showView(nullptr, {});
    return;
  }
  const std::string& ee = planner_.config().end_effector_link;
  const geometry_msgs::Pose end = toPose(planner_.linkPose(out.trajectory.positions.back(), ee));
  showView(&end, linkPath(planner_, out.trajectory, ee, kMaxPathPoints));
}

void PlanningService::showView(const geometry_msgs::Pose* goal, std::vector<geometry_msgs::Point> path)
{
  std::lock_guard<std::mutex> lock(view_mutex_);
  view_.has_goal = goal != nullptr;
  if (goal)
    view_.goal = *goal;
  view_.path = std::move(path);
  markers_pub_.publish(toMarkers(view_));
}

}  // namespace cellwork_sim
