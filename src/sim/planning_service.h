// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_SIM_PLANNING_SERVICE_H
#define CELLWORK_SIM_PLANNING_SERVICE_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <geometry_msgs/Point.h>
#include <geometry_msgs/Pose.h>
#include <ros/publisher.h>
#include <ros/service_server.h>
#include <trajectory_msgs/JointTrajectory.h>

#include <cellwork/PlanToPose.h>

#include "sim/callback_threads.h"
#include "sim/cell_markers.h"
#include "sim/cell_planner.h"
#include "sim/stand_in_arm.h"

namespace cellwork_sim
{
// The server's planning: pose goals planned from the arm's current state and trajectories given
// for execution checked against it, each logged and shown on the cell's markers (~markers). The
// plan_pose service has a queue and threads of its own, where a bounded number of requests are
// planned at once and the others are refused at once rather than queued.
class PlanningService
{
public:
  // Trajectories sampled every `dt` seconds. Publishes the empty view at once.
  PlanningService(const CellPlanner& planner, StandInArm& arm, double dt);
  ~PlanningService();
  PlanningService(const PlanningService&) = delete;
  PlanningService& operator=(const PlanningService&) = delete;

  // Serves plan_pose from now on.
  void serve();

  // Safe to call from any thread, beside the service's own.
  PlanOutcome planPose(const std::string& group, const std::string& link, const geometry_msgs::Pose& pose);
  PlanOutcome checkGiven(const std::string& group, const trajectory_msgs::JointTrajectory& trajectory);

private:
  bool onPlan(cellwork::PlanToPose::Request& req, cellwork::PlanToPose::Response& res);
  void showPoseRequest(const std::string& link, const geometry_msgs::Pose& pose, const PlanOutcome& out);
  void showTrajectory(const PlanOutcome& out);
  void showView(const geometry_msgs::Pose* goal, std::vector<geometry_msgs::Point> path);

  CallbackThreads threads_;
  const CellPlanner& planner_;
  StandInArm& arm_;
  const double dt_;

  std::mutex view_mutex_;
  CellView view_;
  ros::Publisher markers_pub_;

  ros::ServiceServer plan_srv_;
  std::atomic<int> planning_{ 0 };
  std::atomic<unsigned long> refused_plans_{ 0 };
};

}  // namespace cellwork_sim

#endif  // CELLWORK_SIM_PLANNING_SERVICE_H
