// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// The simulated cell's stand-in for move_group: serves one planning group, publishes the arm's
// joint states and executes pose-goal motions.
//
// A goal's way through the server: the RequestGate admits it from the action's goal topic (or
// refuses it), the MotionAction takes it from there, has the PlanningService plan it and plays
// the motion on the StandInArm. Each of the three has a callback queue and threads of its own,
// so that a cancel is handled at once whatever else the server is asked to do; the node's global
// queue serves the group's queries and the joint states at rest.
#include <memory>
#include <string>
#include <vector>

#include <ros/ros.h>

#include <cellwork/GetCurrentPose.h>
#include <cellwork/GetGroupInfo.h>
#include <cellwork/GetPlanningScene.h>

#include "runtime/sigterm.h"
#include "sim/cell_planner.h"
#include "sim/goal_check.h"
#include "sim/memory_trim.h"
#include "sim/motion_action.h"
#include "sim/planning_service.h"
#include "sim/request_gate.h"
#include "sim/request_guard.h"
#include "sim/stand_in_arm.h"

namespace cellwork_sim
{
namespace
{
using Codes = cellwork::MoveItErrorCodes;
// Threads of the node's global queue.
constexpr int kGlobalThreads = 4;

template <typename T>
bool readParam(const ros::NodeHandle& nh, const std::string& key, T& value, bool required, std::string* error)
{
  if (!nh.hasParam(key))
  {
    if (required)
      *error = "parameter '" + nh.resolveName(key) + "' is missing";
    return !required;
  }
  if (!nh.getParam(key, value))
  {
    *error = "parameter '" + nh.resolveName(key) + "' has the wrong type";
    return false;
  }
  return true;
}

}  // namespace

class PlanningServer
{
public:
  bool start(std::string* error)
  {
    std::string urdf;
    if (!readParam(nh_, "robot_description", urdf, true, error) || !readConfig(error))
      return false;
    if (!planner_.load(urdf, config_, error))
      return false;

    arm_.reset(new StandInArm(nh_, planner_.jointNames(), planner_.initialPositions(), joint_state_rate_));
    planning_.reset(new PlanningService(planner_, *arm_, 1.0 / execution_rate_));
    info_srv_ = nh_.advertiseService("get_group_info", &PlanningServer::onGroupInfo, this);
    pose_srv_ = nh_.advertiseService("get_current_pose", &PlanningServer::onCurrentPose, this);
    scene_srv_ = nh_.advertiseService("get_planning_scene", &PlanningServer::onPlanningScene, this);
    action_.reset(new MotionAction(*planning_, *arm_, trim_, execution_rate_));
    gate_.reset(new RequestGate(trim_));
    planning_->serve();

    const GroupConfig& g = planner_.config();
    ROS_INFO_NAMED(kServerLogger,
                   "Planning group '%s': chain '%s' to '%s', %u joints, end-effector link '%s', frame '%s'",
                   g.name.c_str(), g.base_link.c_str(), g.tip_link.c_str(),
                   static_cast<unsigned>(planner_.jointNames().size()), g.end_effector_link.c_str(),
                   g.pose_reference_frame.c_str());
    if (g.max_reach > 0.0)
      ROS_INFO_NAMED(kServerLogger, "Goals beyond %.3f m of '%s' are unreachable", g.max_reach, g.base_link.c_str());
    ROS_INFO_NAMED(kServerLogger, "Ready to plan and execute");
    return true;
  }

private:
  bool readConfig(std::string* error)
  {
    return readParam(pnh_, "group/name", config_.name, true, error) &&
           readParam(pnh_, "group/base_link", config_.base_link, true, error) &&
           readParam(pnh_, "group/tip_link", config_.tip_link, true, error) &&
           readParam(pnh_, "group/end_effector_link", config_.end_effector_link, false, error) &&
           readParam(pnh_, "group/pose_reference_frame", config_.pose_reference_frame, false, error) &&
           readParam(pnh_, "group/velocity_scaling", config_.velocity_scaling, false, error) &&
           readParam(pnh_, "group/ik_timeout", config_.ik_timeout, false, error) &&
           readParam(pnh_, "group/max_acceleration", config_.max_acceleration, false, error) &&
           readParam(pnh_, "group/max_reach", config_.max_reach, false, error) &&
           readParam(pnh_, "group/initial_positions", config_.initial_positions, true, error) &&
           readParam(pnh_, "joint_state_rate", joint_state_rate_, false, error) &&
           readParam(pnh_, "execution_rate", execution_rate_, false, error) && checkRates(error);
  }

  bool checkRates(std::string* error) const
  {
    if (joint_state_rate_ > 0.0 && joint_state_rate_ <= 1000.0 && execution_rate_ > 0.0 && execution_rate_ <= 1000.0)
      return true;
    *error = "joint_state_rate and execution_rate must be in (0, 1000] Hz";
    return false;
  }

  bool onGroupInfo(cellwork::GetGroupInfo::Request& req, cellwork::GetGroupInfo::Response& res)
  {
    const GroupConfig& g = planner_.config();
    if (req.group != g.name)
    {
      ROS_WARN_NAMED(kServerLogger, "Group info requested for unknown group '%s'", clipText(req.group).c_str());
      res.error_code.val = Codes::INVALID_GROUP_NAME;
      return true;
    }
    res.error_code.val = Codes::SUCCESS;
    res.planning_frame = g.pose_reference_frame;
    res.end_effector_link = g.end_effector_link;
    res.joint_names = planner_.jointNames();
    return true;
  }

  bool onCurrentPose(cellwork::GetCurrentPose::Request& req, cellwork::GetCurrentPose::Response& res)
  {
    const GroupConfig& g = planner_.config();
    const std::string link = req.link.empty() ? g.end_effector_link : req.link;
    if (req.group != g.name)
      res.error_code.val = Codes::INVALID_GROUP_NAME;
    else if (!planner_.hasLink(link))
      res.error_code.val = Codes::INVALID_LINK_NAME;
    else
    {
      res.pose.pose = toPose(planner_.linkPose(arm_->positions(), link));
      res.pose.header.frame_id = g.pose_reference_frame;
      res.pose.header.stamp = ros::Time::now();
      res.error_code.val = Codes::SUCCESS;
    }
    if (res.error_code.val != Codes::SUCCESS)
      ROS_WARN_NAMED(kServerLogger, "Current pose of link '%s' of group '%s' requested: error %d",
                     clipText(link).c_str(), clipText(req.group).c_str(), res.error_code.val);
    return true;
  }

  // The cell has no collision objects: the empty response is the whole scene.
  bool onPlanningScene(cellwork::GetPlanningScene::Request&, cellwork::GetPlanningScene::Response&)
  {
    return true;
  }

  ros::NodeHandle nh_;
  ros::NodeHandle pnh_{ "~" };
  GroupConfig config_;
  double joint_state_rate_ = 50.0;
  double execution_rate_ = 100.0;
  CellPlanner planner_;  // const after start(), so every thread shares it
  MemoryTrim trim_;

  // Destroyed in the reverse order: each part stops its threads before the parts it uses go away.
  std::unique_ptr<StandInArm> arm_;
  std::unique_ptr<PlanningService> planning_;
  ros::ServiceServer info_srv_, pose_srv_, scene_srv_;
  std::unique_ptr<MotionAction> action_;
  std::unique_ptr<RequestGate> gate_;
};

}  // namespace cellwork_sim

int main(int argc, char** argv)
{
  ros::init(argc, argv, "move_group");
  handleSigterm();
  cellwork_sim::PlanningServer server;
  std::string error;
  if (!server.start(&error))
  {
    ROS_FATAL_NAMED(cellwork_sim::kServerLogger, "Cannot start the planning server: %s", error.c_str());
    return 1;
  }
  ros::AsyncSpinner spinner(cellwork_sim::kGlobalThreads);
  spinner.start();
  ros::waitForShutdown();
  return 0;
}
