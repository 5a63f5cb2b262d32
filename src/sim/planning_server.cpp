// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// The simulated cell's stand-in for move_group: serves one planning group,
// publishes the arm's joint states and executes pose-goal motions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <actionlib/server/simple_action_server.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <visualization_msgs/MarkerArray.h>

#include <cellwork/GetCurrentPose.h>
#include <cellwork/GetGroupInfo.h>
#include <cellwork/GetPlanningScene.h>
#include <cellwork/MoveToPoseAction.h>
#include <cellwork/PlanToPose.h>

#include "runtime/sigterm.h"
#include "sim/cell_markers.h"
#include "sim/cell_planner.h"
#include "sim/goal_check.h"

namespace cellwork_sim
{
namespace
{
using Codes = cellwork::MoveItErrorCodes;
constexpr char kLogger[] = "move_group";
// Enough points for a smooth line in RViz, few enough for a small marker message.
constexpr std::size_t kMaxPathPoints = 500;

trajectory_msgs::JointTrajectory toMsg(const std::vector<std::string>& joints, const TimedTrajectory& traj)
{
  trajectory_msgs::JointTrajectory msg;
  msg.joint_names = joints;
  for (std::size_t i = 0; i < traj.positions.size(); ++i)
  {
    trajectory_msgs::JointTrajectoryPoint point;
    point.positions = traj.positions[i];
    point.velocities = traj.velocities[i];
    point.accelerations = traj.accelerations[i];
    point.time_from_start = ros::Duration(traj.times[i]);
    msg.points.push_back(point);
  }
  return msg;
}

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
    state_ = planner_.initialPositions();
    velocity_.assign(state_.size(), 0.0);
    const GroupConfig& g = planner_.config();
    view_.frame = g.pose_reference_frame;
    view_.base_link = g.base_link;
    view_.max_reach = g.max_reach;

    joint_pub_ = nh_.advertise<sensor_msgs::JointState>("joint_states", 10);
    markers_pub_ = pnh_.advertise<visualization_msgs::MarkerArray>("markers", 1, true);
    showView(nullptr, {});
    plan_srv_ = nh_.advertiseService("plan_pose", &PlanningServer::onPlan, this);
    info_srv_ = nh_.advertiseService("get_group_info", &PlanningServer::onGroupInfo, this);
    pose_srv_ = nh_.advertiseService("get_current_pose", &PlanningServer::onCurrentPose, this);
    scene_srv_ = nh_.advertiseService("get_planning_scene", &PlanningServer::onPlanningScene, this);
    idle_timer_ = nh_.createWallTimer(ros::WallDuration(1.0 / joint_state_rate_), &PlanningServer::onIdle, this);
    action_.reset(new actionlib::SimpleActionServer<cellwork::MoveToPoseAction>(
        nh_, "move_group", [this](const cellwork::MoveToPoseGoalConstPtr& goal) { execute(*goal); }, false));
    action_->start();

    ROS_INFO_NAMED(kLogger, "Planning group '%s': chain '%s' to '%s', %u joints, end-effector link '%s', frame '%s'",
                   g.name.c_str(), g.base_link.c_str(), g.tip_link.c_str(),
                   static_cast<unsigned>(planner_.jointNames().size()), g.end_effector_link.c_str(),
                   g.pose_reference_frame.c_str());
    if (g.max_reach > 0.0)
      ROS_INFO_NAMED(kLogger, "Goals beyond %.3f m of '%s' are unreachable", g.max_reach, g.base_link.c_str());
    ROS_INFO_NAMED(kLogger, "Ready to plan and execute");
    return true;
  }

  // The action server's thread must stop before the members it uses go away.
  // Nothing may leave a destructor: a shutdown that fails at exit is reported, not thrown.
  ~PlanningServer()
  {
    try
    {
      if (action_)
        action_->shutdown();
    }
    catch (const std::exception& e)
    {
      ROS_ERROR_NAMED(kLogger, "Action server shutdown failed: %s", e.what());
    }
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
           readParam(pnh_, "group/max_reach", config_.max_reach, false, error) &&
           readParam(pnh_, "group/initial_positions", config_.initial_positions, true, error) &&
           readParam(pnh_, "joint_state_rate", joint_state_rate_, false, error) &&
           readParam(pnh_, "execution_rate", execution_rate_, false, error) && checkRates(error);
  }

  bool checkRates(std::string* error)
  {
    if (joint_state_rate_ > 0.0 && joint_state_rate_ <= 1000.0 && execution_rate_ > 0.0 && execution_rate_ <= 1000.0)
      return true;
    *error = "joint_state_rate and execution_rate must be in (0, 1000] Hz";
    return false;
  }

  std::vector<double> currentState()
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return state_;
  }

  // Publishing under the lock keeps the published order equal to the order of states.
  // The stamp is the instant the state holds, also when publishing runs late.
  void setState(const JointSample& sample, const ros::Time& stamp)
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = sample.positions;
    velocity_ = sample.velocities;
    publishLocked(stamp);
  }

  // The simulated arm stops dead where it is. Not before the motion's last stamp, which the
  // system clock may not have reached yet when it runs a little slower than the steady one.
  void stopArm()
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    velocity_.assign(state_.size(), 0.0);
    publishLocked(std::max(ros::Time::now(), last_stamp_));
  }

  void publishLocked(const ros::Time& stamp)
  {
    sensor_msgs::JointState msg;
    last_stamp_ = stamp;
    msg.header.stamp = stamp;
    msg.name = planner_.jointNames();
    msg.position = state_;
    msg.velocity = velocity_;
    joint_pub_.publish(msg);
  }

  void onIdle(const ros::WallTimerEvent&)
  {
    if (executing_)
      return;
    std::lock_guard<std::mutex> lock(state_mutex_);
    publishLocked(ros::Time::now());
  }

  PlanOutcome planFromCurrent(const std::string& group, const std::string& link, const geometry_msgs::Pose& pose)
  {
    const std::vector<double> from = currentState();
    PlanOutcome out = planner_.plan(group, link, pose, from, 1.0 / execution_rate_);
    if (out.code == Codes::SUCCESS)
      ROS_INFO_NAMED(kLogger, "Planned a %.3f s motion in %.3f ms", out.trajectory.times.back(),
                     out.planning_time * 1e3);
    else
      ROS_WARN_NAMED(kLogger, "Planning failed (%d): %s", out.code, out.message.c_str());
    showPoseRequest(link, pose, out);
    return out;
  }

  // A pose request shows its goal, unless it was not a pose for a link of this group, and
  // the path of that link when planning succeeded.
  void showPoseRequest(const std::string& link, const geometry_msgs::Pose& pose, const PlanOutcome& out)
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
  void showTrajectory(const PlanOutcome& out)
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

  void showView(const geometry_msgs::Pose* goal, std::vector<geometry_msgs::Point> path)
  {
    std::lock_guard<std::mutex> lock(view_mutex_);
    view_.has_goal = goal != nullptr;
    if (goal)
      view_.goal = *goal;
    view_.path = std::move(path);
    markers_pub_.publish(toMarkers(view_));
  }

  bool onPlan(cellwork::PlanToPose::Request& req, cellwork::PlanToPose::Response& res)
  {
    const PlanOutcome out = planFromCurrent(req.group, req.end_effector_link, req.pose);
    res.error_code.val = out.code;
    res.planning_time = out.planning_time;
    if (out.code == Codes::SUCCESS)
      res.trajectory = toMsg(planner_.jointNames(), out.trajectory);
    return true;
  }

  bool onGroupInfo(cellwork::GetGroupInfo::Request& req, cellwork::GetGroupInfo::Response& res)
  {
    const GroupConfig& g = planner_.config();
    if (req.group != g.name)
    {
      ROS_WARN_NAMED(kLogger, "Group info requested for unknown group '%s'", req.group.c_str());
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
      const std::vector<double> q = currentState();
      res.pose.pose = toPose(planner_.linkPose(q, link));
      res.pose.header.frame_id = g.pose_reference_frame;
      res.pose.header.stamp = ros::Time::now();
      res.error_code.val = Codes::SUCCESS;
    }
    if (res.error_code.val != Codes::SUCCESS)
      ROS_WARN_NAMED(kLogger, "Current pose of link '%s' of group '%s' requested: error %d", link.c_str(),
                     req.group.c_str(), res.error_code.val);
    return true;
  }

  bool onPlanningScene(cellwork::GetPlanningScene::Request&, cellwork::GetPlanningScene::Response&)
  {
    return true;
  }

  void execute(const cellwork::MoveToPoseGoal& goal)
  {
    struct Executing
    {
      explicit Executing(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
      ~Executing() { flag_ = false; }
      std::atomic<bool>& flag_;
    } executing(executing_);

    // As move_group does, IDLE follows the result.
    struct Idle
    {
      ~Idle()
      {
        try
        {
          server.report("IDLE");
        }
        catch (const std::exception& e)
        {
          ROS_ERROR_NAMED(kLogger, "IDLE feedback failed: %s", e.what());
        }
      }
      PlanningServer& server;
    } idle{ *this };

    cellwork::MoveToPoseResult result;
    const bool planning = goal.trajectory.points.empty();
    if (planning)
      report("PLANNING");
    const PlanOutcome out = planning ? planFromCurrent(goal.group, goal.end_effector_link, goal.pose) :
                                       checkGiven(goal.group, goal.trajectory);
    result.error_code.val = out.code;
    result.planning_time = out.planning_time;
    if (out.code != Codes::SUCCESS)
    {
      action_->setAborted(result, out.message);
      return;
    }
    result.trajectory = toMsg(planner_.jointNames(), out.trajectory);
    report("MONITOR");
    const bool completed = play(out.trajectory);
    stopArm();
    if (!completed)
    {
      result.error_code.val = Codes::PREEMPTED;
      action_->setPreempted(result, "preempted by a new goal or a cancel request");
      return;
    }
    ROS_INFO_NAMED(kLogger, "Motion complete");
    action_->setSucceeded(result);
  }

  void report(const char* state)
  {
    cellwork::MoveToPoseFeedback feedback;
    feedback.state = state;
    action_->publishFeedback(feedback);
  }

  PlanOutcome checkGiven(const std::string& group, const trajectory_msgs::JointTrajectory& trajectory)
  {
    PlanOutcome out = planner_.checkTrajectory(group, trajectory, currentState());
    if (out.code != Codes::SUCCESS)
      ROS_WARN_NAMED(kLogger, "Trajectory rejected (%d): %s", out.code, out.message.c_str());
    showTrajectory(out);
    return out;
  }

  // Publishes the states along the trajectory in real time, the last one exactly
  // its final point. False when preempted; the arm then stays where it got to.
  bool play(const TimedTrajectory& traj)
  {
    const double dt = 1.0 / execution_rate_;
    const double duration = traj.times.back();
    const auto start = std::chrono::steady_clock::now();
    const ros::Time started = ros::Time::now();
    for (std::size_t k = 1;; ++k)
    {
      if (action_->isPreemptRequested() || !ros::ok())
      {
        ROS_INFO_NAMED(kLogger, "Motion preempted after %.3f s",
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return false;
      }
      const double t = std::min(static_cast<double>(k) * dt, duration);
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(t)));
      if (t >= duration)
      {
        setState({ traj.positions.back(), traj.velocities.back() }, started + ros::Duration(duration));
        return true;
      }
      setState(sampleAt(traj, t), started + ros::Duration(t));
    }
  }

  ros::NodeHandle nh_;
  ros::NodeHandle pnh_{ "~" };
  GroupConfig config_;
  double joint_state_rate_ = 50.0;
  double execution_rate_ = 100.0;

  CellPlanner planner_;  // const after start(), so service and action threads share it

  std::mutex state_mutex_;
  std::vector<double> state_;
  std::vector<double> velocity_;
  ros::Time last_stamp_;
  std::atomic<bool> executing_{ false };

  ros::Publisher joint_pub_;
  std::mutex view_mutex_;
  CellView view_;
  ros::Publisher markers_pub_;
  ros::ServiceServer plan_srv_, info_srv_, pose_srv_, scene_srv_;
  ros::WallTimer idle_timer_;
  std::unique_ptr<actionlib::SimpleActionServer<cellwork::MoveToPoseAction>> action_;
};

}  // namespace cellwork_sim

int main(int argc, char** argv)
{
  ros::init(argc, argv, "move_group");
  handle_sigterm();
  cellwork_sim::PlanningServer server;
  std::string error;
  if (!server.start(&error))
  {
    ROS_FATAL_NAMED("move_group", "Cannot start the planning server: %s", error.c_str());
    return 1;
  }
  ros::AsyncSpinner spinner(4);
  spinner.start();
  ros::waitForShutdown();
  return 0;
}
