// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// The simulated cell's stand-in for move_group: serves one planning group,
// publishes the arm's joint states and executes pose-goal motions.
//
// Motion, planning and the rest run apart, each on a callback queue and threads of its own,
// so that a cancel is handled at once whatever else the server is asked to do: the action
// (goals, cancels, preemption) on one, the checks of what arrives on the action's goal and
// cancel topics on another, planning requests on a third with a bounded number at a time.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <actionlib/server/simple_action_server.h>
#include <ros/callback_queue.h>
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
#include "sim/request_guard.h"

namespace cellwork_sim
{
namespace
{
using Codes = cellwork::MoveItErrorCodes;
constexpr char kLogger[] = "move_group";
// Enough points for a smooth line in RViz, few enough for a small marker message.
constexpr std::size_t kMaxPathPoints = 500;
// Planning requests worked on at once; more are refused at once rather than queued.
constexpr int kPlanningSlots = 4;
// Goals admitted per peer and second, with bursts of up to twice that.
constexpr double kGoalsPerPeer = 10.0;
// Refused goals answered (REJECTED) per second, all peers together; the others are only counted.
constexpr double kRefusalAnswers = 20.0;
// How far ahead of this host's clock a goal or cancel may be stamped (s), for clocks slightly apart.
constexpr double kStampMargin = 1.0;
// The action server's goal and cancel topics, which only the checks above publish to.
constexpr char kCheckedGoal[] = "move_group/checked/goal";
constexpr char kCheckedCancel[] = "move_group/checked/cancel";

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
    info_srv_ = nh_.advertiseService("get_group_info", &PlanningServer::onGroupInfo, this);
    pose_srv_ = nh_.advertiseService("get_current_pose", &PlanningServer::onCurrentPose, this);
    scene_srv_ = nh_.advertiseService("get_planning_scene", &PlanningServer::onPlanningScene, this);
    idle_timer_ = nh_.createWallTimer(ros::WallDuration(1.0 / joint_state_rate_), &PlanningServer::onIdle, this);
    startAction();
    startGuard();
    plan_nh_.setCallbackQueue(&plan_queue_);
    plan_srv_ = plan_nh_.advertiseService("plan_pose", &PlanningServer::onPlan, this);
    // Room beyond the slots, for refusing what comes while all of them are busy.
    plan_spinner_.reset(new ros::AsyncSpinner(kPlanningSlots + 2, &plan_queue_));
    plan_spinner_->start();

    ROS_INFO_NAMED(kLogger, "Planning group '%s': chain '%s' to '%s', %u joints, end-effector link '%s', frame '%s'",
                   g.name.c_str(), g.base_link.c_str(), g.tip_link.c_str(),
                   static_cast<unsigned>(planner_.jointNames().size()), g.end_effector_link.c_str(),
                   g.pose_reference_frame.c_str());
    if (g.max_reach > 0.0)
      ROS_INFO_NAMED(kLogger, "Goals beyond %.3f m of '%s' are unreachable", g.max_reach, g.base_link.c_str());
    ROS_INFO_NAMED(kLogger, "Ready to plan and execute");
    return true;
  }

  // The action server's thread and the spinners must stop before the members they use go away.
  // Nothing may leave a destructor: a shutdown that fails at exit is reported, not thrown.
  ~PlanningServer()
  {
    for (auto* spinner : { plan_spinner_.get(), guard_spinner_.get(), action_spinner_.get() })
      if (spinner)
        spinner->stop();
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
  // The action server takes its goals and cancels from the checked topics.
  void startAction()
  {
    const ros::M_string remap = { { nh_.resolveName("move_group/goal"), nh_.resolveName(kCheckedGoal) },
                                  { nh_.resolveName("move_group/cancel"), nh_.resolveName(kCheckedCancel) } };
    action_nh_.reset(new ros::NodeHandle(nh_, "", remap));
    action_nh_->setCallbackQueue(&action_queue_);
    action_.reset(new actionlib::SimpleActionServer<cellwork::MoveToPoseAction>(
        *action_nh_, "move_group", [this](const cellwork::MoveToPoseGoalConstPtr& goal) { execute(*goal); },
        false));
    action_->registerPreemptCallback([this] { wakeMotion(); });
    action_->start();
    action_spinner_.reset(new ros::AsyncSpinner(1, &action_queue_));
    action_spinner_->start();
  }

  void startGuard()
  {
    guard_nh_.setCallbackQueue(&guard_queue_);
    checked_goal_pub_ = guard_nh_.advertise<cellwork::MoveToPoseActionGoal>(kCheckedGoal, 50);
    checked_cancel_pub_ = guard_nh_.advertise<actionlib_msgs::GoalID>(kCheckedCancel, 50);
    // The action server's own result publisher, for the goals refused before reaching it.
    refusal_pub_ = guard_nh_.advertise<cellwork::MoveToPoseActionResult>("move_group/result", 50);
    // Deep queues: these callbacks are quick, and a flood must not push a real request out.
    goal_sub_ = guard_nh_.subscribe("move_group/goal", 1000, &PlanningServer::onGoal, this);
    cancel_sub_ = guard_nh_.subscribe("move_group/cancel", 1000, &PlanningServer::onCancel, this);
    trim_timer_ = guard_nh_.createWallTimer(ros::WallDuration(1.0), &PlanningServer::onTrim, this);
    guard_spinner_.reset(new ros::AsyncSpinner(1, &guard_queue_));
    guard_spinner_->start();
  }

  void onGoal(const ros::MessageEvent<const cellwork::MoveToPoseActionGoal>& event)
  {
    const cellwork::MoveToPoseActionGoal& msg = *event.getConstMessage();
    const std::string& peer = event.getPublisherName();
    const ros::Time now = ros::Time::now();
    int code = Codes::SUCCESS;
    std::string why = checkGoalSize(msg.goal_id.id, msg.goal, &code);
    if (!why.empty())
      trim_due_ = true;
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
  void refuseGoal(const cellwork::MoveToPoseActionGoal& msg, const std::string& why, int code, const ros::Time& now)
  {
    ++refused_goals_;
    ROS_WARN_THROTTLE_NAMED(1.0, kLogger, "Refused a goal: %s (%lu goals refused so far)", why.c_str(),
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

  void onCancel(const ros::MessageEvent<const actionlib_msgs::GoalID>& event)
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
        ROS_WARN_THROTTLE_NAMED(1.0, kLogger, "Ignored a cancel request from '%s' stamped %.3f s ahead of this clock",
                                clipText(event.getPublisherName()).c_str(), cancel.stamp.toSec() - now.toSec());
        break;
      case CancelFilter::Verdict::TooLong:
        ROS_WARN_THROTTLE_NAMED(1.0, kLogger, "Ignored a cancel request from '%s': its goal id is %lu bytes long",
                                clipText(event.getPublisherName()).c_str(),
                                static_cast<unsigned long>(cancel.id.size()));
        break;
    }
  }

  // Memory freed after a large request goes back to the system, not only to the heap.
  void onTrim(const ros::WallTimerEvent&)
  {
    if (trim_due_.exchange(false))
      malloc_trim(0);
  }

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
      ROS_WARN_THROTTLE_NAMED(1.0, kLogger,
                              "Refused a planning request: %d requests are being planned already (%lu refused so far)",
                              kPlanningSlots, static_cast<unsigned long>(refused_plans_));
      res.error_code.val = Codes::FAILURE;
      return true;
    }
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
      ROS_WARN_NAMED(kLogger, "Group info requested for unknown group '%s'", clipText(req.group).c_str());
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
      ROS_WARN_NAMED(kLogger, "Current pose of link '%s' of group '%s' requested: error %d", clipText(link).c_str(),
                     clipText(req.group).c_str(), res.error_code.val);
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
        server.trim_due_ = true;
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
      if (waitForPreempt(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(t))))
        continue;
      if (t >= duration)
      {
        setState({ traj.positions.back(), traj.velocities.back() }, started + ros::Duration(duration));
        return true;
      }
      setState(sampleAt(traj, t), started + ros::Duration(t));
    }
  }

  // True when woken by a preempt request before `until`. The action server calls the preempt
  // callback under its own lock, which isPreemptRequested() takes too: so the wait does not
  // ask the action server, it only consumes the wake-up, and play() asks once awake.
  bool waitForPreempt(std::chrono::steady_clock::time_point until)
  {
    std::unique_lock<std::mutex> lock(wake_mutex_);
    const bool woken = wake_.wait_until(lock, until, [this] { return woken_; });
    woken_ = false;
    return woken;
  }

  void wakeMotion()
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    woken_ = true;
    wake_.notify_all();
  }

  ros::CallbackQueue action_queue_, guard_queue_, plan_queue_;
  ros::NodeHandle nh_;
  ros::NodeHandle pnh_{ "~" };
  std::unique_ptr<ros::NodeHandle> action_nh_;
  ros::NodeHandle guard_nh_, plan_nh_;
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
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool woken_ = false;

  std::atomic<int> planning_{ 0 };
  std::atomic<unsigned long> refused_plans_{ 0 };

  // Used on the guard queue's one thread only.
  GoalAdmission admission_{ kGoalsPerPeer, 2.0 * kGoalsPerPeer };
  RateBucket refusal_answers_{ kRefusalAnswers, kRefusalAnswers };
  CancelFilter cancels_{ kStampMargin };
  unsigned long refused_goals_ = 0;
  std::atomic<bool> trim_due_{ false };
  ros::Publisher checked_goal_pub_, checked_cancel_pub_, refusal_pub_;
  ros::Subscriber goal_sub_, cancel_sub_;
  ros::WallTimer trim_timer_;

  std::unique_ptr<ros::AsyncSpinner> action_spinner_, guard_spinner_, plan_spinner_;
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
    ROS_FATAL_NAMED("move_group", "Cannot start the planning server: %s", error.c_str());
    return 1;
  }
  ros::AsyncSpinner spinner(4);
  spinner.start();
  ros::waitForShutdown();
  return 0;
}
