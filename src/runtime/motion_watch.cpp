// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "runtime/motion_watch.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <ros/console.h>
#include <ros/names.h>
#include <ros/this_node.h>

// The rules, evaluated under the lock by the thread that waits, whenever
// something arrives, the probe answers, or a time passes. Evidence counts only
// from its owner: the server's status, result and executed path from the
// server's node; the program's goal id from this node's own goal message; the
// controller's goal from the server's node, its status, result and state from
// the controller's node; the joint states from their source, for the group's
// joints by name.
//
//   evidence                                               | waiting for the motion | move() returned    | stopping
//   -------------------------------------------------------+------------------------+--------------------+--------------
//   an interrupt                                           | interrupted            | -                  | -
//   move() returned                                        | returned               | -                  | -
//   the trajectory executed lasts longer than 120 s        | too_long               | -                  | -
//   the controller ended its goal: aborted, rejected, or   | controller_failed      | named, status 1    | -
//     preempted (switched off) with no cancel or other     |                        |                    |
//     goal seen within 0.2 s, the server heard after that  |                        |                    |
//   no server status for 0.8 s, and its node does not      | server_lost            | server_lost        | server can't tell
//     answer within 1 s (load delays status, not this)     |                        |                    |
//   no controller state for 0.5 s while its goal runs, and | controller_lost        | -                  | -
//     its node does not answer within 1 s (or 2 s of none),|                        |                    |
//     and the server heard from (status, probe) since then |                        |                    |
//   past the deadline: 1.5 x the trajectory's duration     | overdue                | -                  | -
//     + 10 s, from when it was seen (plan()'s: from start) |                        |                    |
//   the server ended the goal, so did the controller, and  | -                      | confirmed          | server_ended
//     the group's joints stand still for 0.1 s (or the     |                        |                    |
//     server runs another client's goal: it moves the arm) |                        |                    |
//   the joints stand still for 0.25 s and the server has   | -                      | -                  | joints_still
//     been silent 0.8 s, or the controller ended its goal, |                        |                    |
//     or the server took the cancel of a goal that never   |                        |                    |
//     executed a trajectory (still planning)               |                        |                    |
//   a server status after move() returned lists the goal   | -                      | still running      | -
//     as running, or none of the above within 1 s          |                        |                    |
//   no joint states from their source for 0.8 s            | -                      | -                  | arm_unseen
namespace
{
using actionlib_msgs::GoalStatus;
using cellwork::GraphView;

const ros::WallDuration kSilence(0.8);
const ros::WallDuration kProbeWithin(1.0);
const ros::WallDuration kProbeAgain(0.5);
// How long the motion's start waits for the master to list who owns what.
const ros::WallDuration kMasterWithin(2.0);
// Silence and a probe that fails: the longest a server takes to count as lost.
const ros::WallDuration kLostWithin = kSilence + kProbeWithin + ros::WallDuration(0.2);
const ros::WallDuration kControllerSilence(0.5);
const ros::WallDuration kControllerMute(2.0);
// The deadline: the duration scaled beyond what MoveIt's execution monitor
// allows (1.2 x and 0.5 s), plus the time move() takes to plan again and to
// start the execution. Trajectories longer than kLongestMotion are stopped.
const double kDurationScale = 1.5;
const double kStartMargin = 10.0;
const double kLongestMotion = 120.0;
// A joint stands still while it stays within kStillTolerance of where it was.
const double kStillTolerance = 1e-6;  // rad (m for prismatic joints)
const ros::WallDuration kSettle(0.1);
const ros::WallDuration kStillFor(0.25);
const ros::WallDuration kArmUnseen(0.8);
// A status that lists the goal as running this long after move() returned was sent after the result.
const ros::WallDuration kAfterReturn(0.05);
const ros::WallDuration kStopAgain(0.1);
// How long a controller's preemption waits for a cancel or another goal that explains it.
const ros::WallDuration kExplainWithin(0.2);
// Interrupts come from signal handlers, which cannot notify a condition.
const std::chrono::milliseconds kLookAtInterrupts(10);

bool running(uint8_t status)
{
  return status == GoalStatus::PENDING || status == GoalStatus::ACTIVE || status == GoalStatus::PREEMPTING ||
         status == GoalStatus::RECALLING;
}

const char* statusName(uint8_t status)
{
  switch (status)
  {
    case GoalStatus::PENDING:
      return "PENDING";
    case GoalStatus::ACTIVE:
      return "ACTIVE";
    case GoalStatus::PREEMPTED:
      return "PREEMPTED";
    case GoalStatus::SUCCEEDED:
      return "SUCCEEDED";
    case GoalStatus::ABORTED:
      return "ABORTED";
    case GoalStatus::REJECTED:
      return "REJECTED";
    case GoalStatus::PREEMPTING:
      return "PREEMPTING";
    case GoalStatus::RECALLING:
      return "RECALLING";
    case GoalStatus::RECALLED:
      return "RECALLED";
    case GoalStatus::LOST:
      return "LOST";
    default:
      return "an unknown status";
  }
}

#ifdef CELLWORK_WITH_MOVEIT
const char* controllerErrorName(int32_t code)
{
  using Result = control_msgs::FollowJointTrajectoryResult;
  switch (code)
  {
    case Result::SUCCESSFUL:
      return "SUCCESSFUL";
    case Result::INVALID_GOAL:
      return "INVALID_GOAL";
    case Result::INVALID_JOINTS:
      return "INVALID_JOINTS";
    case Result::OLD_HEADER_TIMESTAMP:
      return "OLD_HEADER_TIMESTAMP";
    case Result::PATH_TOLERANCE_VIOLATED:
      return "PATH_TOLERANCE_VIOLATED";
    case Result::GOAL_TOLERANCE_VIOLATED:
      return "GOAL_TOLERANCE_VIOLATED";
    default:
      return "an unknown error";
  }
}

double trajectoryDuration(const trajectory_msgs::JointTrajectory& trajectory)
{
  return trajectory.points.empty() ? 0.0 : trajectory.points.back().time_from_start.toSec();
}
#endif

std::chrono::nanoseconds until(const ros::WallTime& now, const ros::WallTime& then)
{
  const double seconds = std::max(0.0, (then - now).toSec());
  return std::min<std::chrono::nanoseconds>(kLookAtInterrupts,
                                            std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9)));
}

std::string baseName(const std::string& node)
{
  const size_t slash = node.rfind('/');
  return slash == std::string::npos ? node : node.substr(slash + 1);
}
}  // namespace

bool MotionWatch::GoalTrack::ended() const
{
  return reported && !running(status);
}

MotionWatch::MotionWatch(const std::string& action, const std::string& joint_states,
                         const std::vector<std::string>& joints)
  : server_name_("move_group action server '" + node_handle_.resolveName(action) + "'")
  // The action server is the node named as the action's namespace: MoveIt's
  // move_group and the simulated cell's stand-in both run as "move_group".
  , server_node_(node_handle_.resolveName(action))
  // actionlib names a client's goals "<node name>-<count>-<time>".
  , goal_prefix_(ros::this_node::getName() + "-")
  , joint_states_topic_(node_handle_.resolveName(joint_states))
  , joints_(joints)
  , positions_(joints.size(), 0.0)
  , seen_(joints.size(), false)
{
  controller_known_ =
      cellwork::findTrajectoryController(action + "/controller_list", joints_, &controller_, &no_controller_why_);
  // Read before the motion: at its start, an interrupt the guard holds comes as
  // a signal, which cuts roscpp's calls to the master short.
  ros::NodeHandle("~").getParam("joint_state_source", joint_source_param_);
#ifndef CELLWORK_WITH_MOVEIT
  if (controller_known_)
  {
    controller_known_ = false;
    no_controller_why_ = "this build has no controller messages";
  }
#endif
  cancel_pub_ = node_handle_.advertise<actionlib_msgs::GoalID>(action + "/cancel", 10);
  subscribers_.push_back(node_handle_.subscribe(action + "/status", 10, &MotionWatch::onServerStatus, this));
  subscribers_.push_back(node_handle_.subscribe(action + "/result", 10, &MotionWatch::onServerResult, this));
  subscribers_.push_back(node_handle_.subscribe(action + "/goal", 10, &MotionWatch::onServerGoal, this));
  subscribers_.push_back(node_handle_.subscribe(action + "/cancel", 10, &MotionWatch::onServerCancel, this));
  subscribers_.push_back(node_handle_.subscribe(joint_states, 100, &MotionWatch::onJointStates, this));
#ifdef CELLWORK_WITH_MOVEIT
  subscribers_.push_back(node_handle_.subscribe(action + "/display_planned_path", 10, &MotionWatch::onExecutedPath,
                                                this));
  if (controller_known_)
  {
    controller_cancel_pub_ = node_handle_.advertise<actionlib_msgs::GoalID>(controller_.action + "/cancel", 10);
    subscribers_.push_back(
        node_handle_.subscribe(controller_.action + "/goal", 10, &MotionWatch::onControllerGoal, this));
    subscribers_.push_back(
        node_handle_.subscribe(controller_.action + "/status", 10, &MotionWatch::onControllerStatus, this));
    subscribers_.push_back(
        node_handle_.subscribe(controller_.action + "/result", 10, &MotionWatch::onControllerResult, this));
    subscribers_.push_back(
        node_handle_.subscribe(controller_.action + "/cancel", 10, &MotionWatch::onControllerCancel, this));
    subscribers_.push_back(node_handle_.subscribe(controller_.state, 10, &MotionWatch::onControllerState, this));
  }
#endif
  probe_thread_ = std::thread([this] { probeLoop(); });
}

MotionWatch::~MotionWatch()
{
  for (ros::Subscriber& subscriber : subscribers_)
    subscriber.shutdown();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  probe_thread_.join();
}

const std::string& MotionWatch::serverName() const
{
  return server_name_;
}

std::string MotionWatch::controllerName() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (controller_node_.empty())
    return "";
  return "controller '" + controller_.name + "' of node '" + controller_node_ + "'";
}

std::string MotionWatch::learnControllerNode(const GraphView& graph)
{
  if (!controller_known_)
    return "";
  const auto found = graph.publishers.find(controller_.action + "/status");
  if (found == graph.publishers.end() || found->second.empty())
  {
    no_controller_why_ = "no node serves " + controller_.action;
    return "";
  }
  const std::vector<std::string>& nodes = found->second;
  if (nodes.size() == 1)
    return nodes.front();
  // Several publishers: the controller runs in the node of its controller manager.
  std::vector<std::string> managers;
  for (const std::string& node : nodes)
    for (const auto& service : graph.services)
    {
      const std::string suffix = "/controller_manager/switch_controller";
      const std::string& name = service.first;
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          std::find(service.second.begin(), service.second.end(), node) != service.second.end())
        managers.push_back(node);
    }
  if (managers.size() == 1)
    return managers.front();
  no_controller_why_ = "several nodes publish " + controller_.action + "/status, none of them alone a controller manager";
  return "";
}

std::string MotionWatch::learnJointSource(const GraphView& graph)
{
  if (!joint_source_param_.empty())
    return ros::names::resolve(joint_source_param_);
  if (!controller_node_.empty())
    return controller_node_;
  const auto found = graph.publishers.find(joint_states_topic_);
  if (found == graph.publishers.end() || found->second.empty())
    return "";
  const std::vector<std::string>& nodes = found->second;
  if (std::find(nodes.begin(), nodes.end(), server_node_) != nodes.end())
    return server_node_;
  if (nodes.size() == 1)
    return nodes.front();
  const auto publisher = std::find_if(nodes.begin(), nodes.end(), [](const std::string& node) {
    return baseName(node) == "joint_state_publisher";
  });
  if (publisher != nodes.end())
    return *publisher;
  std::string names;
  for (const std::string& node : nodes)
    names += (names.empty() ? "" : ", ") + node;
  ROS_WARN("Several nodes publish %s (%s), none of them the cell's joint state source: the arm's joint states are "
           "taken from none (the private parameter ~joint_state_source names the source)",
           joint_states_topic_.c_str(), names.c_str());
  return "";
}

void MotionWatch::begin(double planned)
{
  GraphView graph;
  const bool graph_read = cellwork::readGraph(&graph, kMasterWithin);
  std::lock_guard<std::mutex> lock(mutex_);
  if (graph_read)
    controller_node_ = learnControllerNode(graph);
  else
    no_controller_why_ = "the master did not list the graph";
  joint_source_ = learnJointSource(graph);
  began_ = true;
  start_ = ros::WallTime::now();
  motion_stamp_ = ros::Time::now();
  planned_ = planned;
  server_goal_ = GoalTrack();
  controller_goal_ = GoalTrack();
  motion_cancelled_ = false;
  if (!controller_node_.empty())
    ROS_DEBUG("Motion supervision: the controller '%s' of node '%s', the joint states of '%s', the %s",
              controller_.name.c_str(), controller_node_.c_str(), joint_source_.c_str(), server_name_.c_str());
  else
    ROS_DEBUG("Motion supervision: the %s and the joint states of '%s' (no controller visible: %s)",
              server_name_.c_str(), joint_source_.empty() ? "no node" : joint_source_.c_str(),
              no_controller_why_.c_str());
}

void MotionWatch::callReturned()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call_returned_ = true;
    returned_at_ = ros::WallTime::now();
  }
  changed_.notify_all();
}

void MotionWatch::finish()
{
  for (ros::Subscriber& subscriber : subscribers_)
    subscriber.shutdown();
  std::lock_guard<std::mutex> lock(mutex_);
  began_ = false;
}

bool MotionWatch::serverLost(const ros::WallTime& now) const
{
  // A dead server's link is kept for reconnecting, and a busy one's status
  // comes late: only silence together with a node that does not answer tells.
  return now - std::max(last_status_, start_) > kSilence && server_probe_failed_;
}

bool MotionWatch::controllerRuns() const
{
  return !controller_node_.empty() && !controller_goal_.id.id.empty() && !controller_goal_.ended();
}

bool MotionWatch::controllerLost(const ros::WallTime& now) const
{
  if (!controllerRuns())
    return false;
  const ros::WallTime last_state = std::max(last_controller_state_, controller_goal_.seen);
  const ros::WallDuration silent = now - last_state;
  if (silent <= kControllerSilence || !(controller_probe_failed_ || silent > kControllerMute))
    return false;
  // Only while the server lives on: a cell gone as a whole is the server's loss.
  return std::max(last_status_, server_answered_) > last_state + kControllerSilence;
}

bool MotionWatch::controllerEndedItself(const ros::WallTime& now) const
{
  if (!controller_goal_.ended() || controller_goal_.status == GoalStatus::SUCCEEDED || controller_cancelled_ ||
      motion_cancelled_)
    return false;
  if (controller_goal_.status != GoalStatus::PREEMPTED)
    return true;
  // A cancel travels to the controller through move_group: its word may come
  // after the controller's. A controller stopped because the cell shuts down
  // (move_group died) is the server's loss: the server must be heard after it.
  const ros::WallTime explained_by = controller_goal_.ended_seen + kExplainWithin;
  return now > explained_by && std::max(last_status_, server_answered_) > explained_by;
}

ros::WallTime MotionWatch::deadline() const
{
  if (executed_ >= 0.0)
    return executed_seen_ + ros::WallDuration(kStartMargin + kDurationScale * std::min(executed_, kLongestMotion));
  const double planned = planned_ > 0.0 ? std::min(planned_, kLongestMotion) : kLongestMotion;
  return start_ + ros::WallDuration(kStartMargin + kDurationScale * planned);
}

bool MotionWatch::jointsStill(const ros::WallTime& now, const ros::WallDuration& span) const
{
  if (joint_source_.empty() || last_joints_.isZero() || now - last_joints_ > kArmUnseen)
    return false;
  if (!std::all_of(seen_.begin(), seen_.end(), [](bool seen) { return seen; }))
    return false;
  return last_joints_ - unchanged_since_ >= span;
}

bool MotionWatch::armUnseen(const ros::WallTime& now) const
{
  return joint_source_.empty() || now - std::max(last_joints_, start_) > kArmUnseen;
}

bool MotionWatch::motionOver(const ros::WallTime& now) const
{
  // A goal that never left this node (the client gave up first) has nothing to end.
  const bool server_done = server_goal_.id.id.empty() || server_goal_.ended();
  const bool controller_done = controller_goal_.id.id.empty() || controller_goal_.ended();
  // Where no joint states come from a known source, the server's word is all
  // there is; where the server runs another client's goal, the arm moves for that one.
  const bool joints_done = joint_source_.empty() || jointsStill(now, kSettle) || (server_done && other_goal_runs_);
  return server_done && controller_done && joints_done;
}

MotionWatch::Stop MotionWatch::stopState(const ros::WallTime& now) const
{
  const bool controller_done = controller_goal_.id.id.empty() || controller_goal_.ended();
  if (server_goal_.ended() && controller_done && (jointsStill(now, kSettle) || other_goal_runs_))
    return Stop::server_ended;
  const bool server_silent = now - std::max(last_status_, start_) > kSilence;
  const bool controller_stopped = !controller_goal_.id.id.empty() && controller_goal_.ended();
  // The server has taken the cancel of a goal whose trajectory never reached
  // the controller: move_group checks for a cancel before it executes what it
  // planned, so a goal still planning ends without moving, even when its
  // planner keeps it PREEMPTING until the planning time runs out.
  const bool cancel_taken = server_goal_.status == GoalStatus::PREEMPTING || server_goal_.status == GoalStatus::RECALLING;
  const bool never_executed = controller_goal_.id.id.empty() && executed_ < 0.0;
  if (jointsStill(now, kStillFor) && (server_silent || controller_stopped || (cancel_taken && never_executed)))
    return Stop::joints_still;
  return Stop::moving;
}

MotionWatch::Ending MotionWatch::waitForEnding(const std::function<bool()>& interrupted)
{
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;)
  {
    const ros::WallTime now = ros::WallTime::now();
    if (call_returned_)
      return Ending::returned;
    if (interrupted())
      return Ending::interrupted;
    if (executed_ > kLongestMotion)
      return Ending::too_long;
    if (controllerEndedItself(now))
      return Ending::controller_failed;
    if (serverLost(now))
      return Ending::server_lost;
    if (controllerLost(now))
      return Ending::controller_lost;
    const ros::WallTime due = deadline();
    if (now >= due)
      return Ending::overdue;
    changed_.wait_for(lock, until(now, due));
  }
}

MotionWatch::Confirmation MotionWatch::confirmEnding(const ros::WallDuration& within)
{
  std::unique_lock<std::mutex> lock(mutex_);
  const ros::WallTime last = ros::WallTime::now() + within;
  for (;;)
  {
    const ros::WallTime now = ros::WallTime::now();
    if (motionOver(now))
      return Confirmation::over;
    if (serverLost(now))
      return Confirmation::server_lost;
    if (running_after_return_)
      return Confirmation::still_running;
    // A server unheard of since the call returned may be gone: that takes its
    // silence and a probe to tell. Joint states that have paused (a starved
    // source) get the same time to show the arm standing.
    const bool patient = last_status_ <= returned_at_ || armUnseen(now);
    const ros::WallTime limit = patient ? std::max(last, returned_at_ + kLostWithin) : last;
    if (now >= limit)
      return Confirmation::still_running;
    changed_.wait_for(lock, until(now, limit));
  }
}

bool MotionWatch::waitForReturn(const ros::WallDuration& within)
{
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::nanoseconds(within.toNSec()), [this] { return call_returned_; });
}

void MotionWatch::cancelGoals()
{
  // A cancel names its goal with a zero stamp, as actionlib's client does: a
  // stamp would also cancel every goal of other clients stamped before it.
  actionlib_msgs::GoalID server_goal, controller_goal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!server_goal_.id.id.empty() && !server_goal_.ended())
      server_goal.id = server_goal_.id.id;
    if (controllerRuns())
    {
      controller_goal.id = controller_goal_.id.id;
      controller_cancelled_ = true;
    }
  }
  if (!server_goal.id.empty())
    cancel_pub_.publish(server_goal);
  if (!controller_goal.id.empty())
    controller_cancel_pub_.publish(controller_goal);
}

MotionWatch::Stop MotionWatch::waitForStop(const ros::WallTime& last, const std::function<void()>& send_stop,
                                           bool end_when_unseen)
{
  std::unique_lock<std::mutex> lock(mutex_);
  ros::WallTime sent;
  for (;;)
  {
    ros::WallTime now = ros::WallTime::now();
    if (sent.isZero() || now - sent >= kStopAgain)
    {
      lock.unlock();
      send_stop();
      cancelGoals();
      lock.lock();
      sent = now;
      now = ros::WallTime::now();
    }
    const Stop stop = stopState(now);
    if (stop != Stop::moving)
      return stop;
    if (end_when_unseen && armUnseen(now))
      return Stop::arm_unseen;
    if (now >= last)
      return Stop::moving;
    changed_.wait_for(lock, until(now, std::min(last, sent + kStopAgain)));
  }
}

double MotionWatch::expectedDuration() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return executed_ >= 0.0 ? executed_ : planned_;
}

double MotionWatch::longestMotion()
{
  return kLongestMotion;
}

bool MotionWatch::controllerFailed()
{
  std::unique_lock<std::mutex> lock(mutex_);
  // A preemption the controller reported waits for what explains it, as in the wait for the motion.
  const ros::WallTime last = controller_goal_.ended_seen + kExplainWithin + kSilence;
  for (;;)
  {
    const ros::WallTime now = ros::WallTime::now();
    if (controllerEndedItself(now))
      return true;
    if (!controller_goal_.ended() || controller_goal_.status != GoalStatus::PREEMPTED || controller_cancelled_ ||
        motion_cancelled_ || now >= last)
      return false;
    changed_.wait_for(lock, until(now, last));
  }
}

std::string MotionWatch::controllerFailure() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string status = statusName(controller_goal_.status);
  if (controller_goal_.status == GoalStatus::PREEMPTED)
    return "ended its goal with no cancel sent (" + status + ": the controller was switched off or replaced it)";
#ifdef CELLWORK_WITH_MOVEIT
  std::string what = status + ", " + controllerErrorName(controller_error_);
#else
  std::string what = status;
#endif
  if (!controller_error_text_.empty())
    what += ": \"" + controller_error_text_ + "\"";
  return "aborted its goal (" + what + ")";
}

std::string MotionWatch::stillRunning() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  const ros::WallTime now = ros::WallTime::now();
  if (!server_goal_.id.id.empty() && !server_goal_.ended())
    return "the " + server_name_ + " reports its goal as " +
           (server_goal_.reported ? statusName(server_goal_.status) : "unknown");
  if (!controller_goal_.id.id.empty() && !controller_goal_.ended())
    return "the controller '" + controller_.name + "' still runs its goal";
  if (armUnseen(now))
    return "no joint states come from '" + joint_source_ + "'";
  return "the group's joints still move";
}

bool MotionWatch::goalPreempted() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return server_goal_.reported &&
         (server_goal_.status == GoalStatus::PREEMPTED || server_goal_.status == GoalStatus::RECALLED);
}

std::string MotionWatch::goalText() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return server_goal_.text;
}

void MotionWatch::reportIgnored() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& topic : ignored_)
    ROS_DEBUG("Ignored %u messages on %s that are not the motion's own (the last from '%s')", topic.second,
              topic.first.c_str(), ignored_from_.at(topic.first).c_str());
}

bool MotionWatch::fromOwner(const std::string& publisher, const std::string& owner, const std::string& topic)
{
  // Before the motion begins the owners are not known yet, and nothing counts.
  if (!began_)
    return false;
  if (!owner.empty() && publisher == owner)
    return true;
  ++ignored_[topic];
  ignored_from_[topic] = publisher;
  return false;
}

void MotionWatch::mark(GoalTrack* goal, const GoalStatus& status)
{
  const bool ended = goal->ended();
  goal->reported = true;
  goal->status = status.status;
  goal->text = status.text;
  if (!ended && goal->ended())
    goal->ended_seen = ros::WallTime::now();
}

void MotionWatch::trackStatus(const actionlib_msgs::GoalStatusArray& msg, GoalTrack* goal, bool by_prefix)
{
  for (const GoalStatus& status : msg.status_list)
  {
    const actionlib_msgs::GoalID& id = status.goal_id;
    bool ours = !goal->id.id.empty() && id.id == goal->id.id;
    // This node's goal before its own goal message came: its newest since the motion began.
    if (!ours && by_prefix && goal->id.id.empty() && id.id.compare(0, goal_prefix_.size(), goal_prefix_) == 0 &&
        id.stamp >= motion_stamp_)
    {
      goal->id = id;
      ours = true;
    }
    if (!ours)
      continue;
    mark(goal, status);
  }
}

void MotionWatch::onServerStatus(const ros::MessageEvent<const actionlib_msgs::GoalStatusArray>& event)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fromOwner(event.getPublisherName(), server_node_, "move_group status"))
      return;
    const ros::WallTime now = ros::WallTime::now();
    last_status_ = now;
    server_probe_failed_ = false;
    trackStatus(*event.getConstMessage(), &server_goal_, true);
    const auto& list = event.getConstMessage()->status_list;
    other_goal_runs_ = !server_goal_.id.id.empty() && std::any_of(list.begin(), list.end(), [this](const GoalStatus& g) {
      return g.goal_id.id != server_goal_.id.id && running(g.status);
    });
    if (call_returned_ && now - returned_at_ > kAfterReturn && server_goal_.reported && running(server_goal_.status))
      running_after_return_ = true;
  }
  changed_.notify_all();
}

void MotionWatch::onServerResult(const ros::MessageEvent<const ServerResult>& event)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fromOwner(event.getPublisherName(), server_node_, "move_group result"))
      return;
    last_status_ = ros::WallTime::now();
    server_probe_failed_ = false;
    const GoalStatus& status = event.getConstMessage()->status;
    if (!began_ || server_goal_.id.id.empty() || status.goal_id.id != server_goal_.id.id)
      return;
    mark(&server_goal_, status);
  }
  changed_.notify_all();
}

void MotionWatch::onServerGoal(const ros::MessageEvent<const ServerGoal>& event)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!began_ || call_returned_)
    return;
  // Every client's goals pass here: this node's own is the motion's, another's preempts it.
  if (event.getPublisherName() != ros::this_node::getName())
  {
    if (!server_goal_.id.id.empty())
      motion_cancelled_ = true;
    return;
  }
  server_goal_ = GoalTrack();
  server_goal_.id = event.getConstMessage()->goal_id;
  server_goal_.id.stamp = ros::Time();
  server_goal_.seen = ros::WallTime::now();
}

void MotionWatch::onServerCancel(const ros::MessageEvent<const actionlib_msgs::GoalID>& event)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Whoever sends it: a cancel that names no goal, or this one, explains why the motion ends.
  const actionlib_msgs::GoalID& id = *event.getConstMessage();
  if (began_ && (id.id.empty() || id.id == server_goal_.id.id))
    motion_cancelled_ = true;
}

void MotionWatch::onJointStates(const ros::MessageEvent<const sensor_msgs::JointState>& event)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fromOwner(event.getPublisherName(), joint_source_, joint_states_topic_))
      return;
    const sensor_msgs::JointState& msg = *event.getConstMessage();
    const ros::WallTime now = ros::WallTime::now();
    bool any = false;
    const size_t count = std::min(msg.name.size(), msg.position.size());
    for (size_t i = 0; i < count; ++i)
    {
      const auto joint = std::find(joints_.begin(), joints_.end(), msg.name[i]);
      if (joint == joints_.end())
        continue;
      const size_t j = static_cast<size_t>(joint - joints_.begin());
      any = true;
      if (!seen_[j] || std::fabs(msg.position[i] - positions_[j]) > kStillTolerance)
      {
        positions_[j] = msg.position[i];
        unchanged_since_ = now;
      }
      seen_[j] = true;
    }
    if (!any)
    {
      ++ignored_[joint_states_topic_ + " without the group's joints"];
      ignored_from_[joint_states_topic_ + " without the group's joints"] = event.getPublisherName();
      return;
    }
    last_joints_ = now;
  }
  changed_.notify_all();
}

#ifdef CELLWORK_WITH_MOVEIT
void MotionWatch::onExecutedPath(const ros::MessageEvent<const moveit_msgs::DisplayTrajectory>& event)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fromOwner(event.getPublisherName(), server_node_, "move_group display_planned_path"))
      return;
    // The controller's goal is the truth where it is seen.
    if (!began_ || !controller_goal_.id.id.empty() || server_goal_.ended())
      return;
    double duration = 0.0;
    for (const moveit_msgs::RobotTrajectory& part : event.getConstMessage()->trajectory)
      duration += trajectoryDuration(part.joint_trajectory);
    executed_ = duration;
    executed_seen_ = ros::WallTime::now();
  }
  changed_.notify_all();
}

void MotionWatch::onControllerGoal(const ros::MessageEvent<const control_msgs::FollowJointTrajectoryActionGoal>& event)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The controller's goals come from move_group; during the motion, move_group's goal for it is this motion's.
    if (!fromOwner(event.getPublisherName(), server_node_, controller_.action + "/goal"))
      return;
    if (!began_ || server_goal_.ended() || controller_node_.empty())
      return;
    // move_group sends one trajectory per execution: a later one is another
    // motion's, which replaces this one at the controller (a preemption).
    if (!controller_goal_.id.id.empty())
    {
      if (event.getConstMessage()->goal_id.id != controller_goal_.id.id)
        controller_cancelled_ = true;
      return;
    }
    controller_goal_ = GoalTrack();
    controller_goal_.id = event.getConstMessage()->goal_id;
    controller_goal_.id.stamp = ros::Time();
    controller_goal_.seen = ros::WallTime::now();
    controller_cancelled_ = false;
    controller_error_ = 0;
    controller_error_text_.clear();
    executed_ = trajectoryDuration(event.getConstMessage()->goal.trajectory);
    executed_seen_ = controller_goal_.seen;
  }
  changed_.notify_all();
}

void MotionWatch::onControllerStatus(const ros::MessageEvent<const actionlib_msgs::GoalStatusArray>& event)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fromOwner(event.getPublisherName(), controller_node_, controller_.action + "/status"))
      return;
    trackStatus(*event.getConstMessage(), &controller_goal_, false);
  }
  changed_.notify_all();
}

void MotionWatch::onControllerResult(
    const ros::MessageEvent<const control_msgs::FollowJointTrajectoryActionResult>& event)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fromOwner(event.getPublisherName(), controller_node_, controller_.action + "/result"))
      return;
    const control_msgs::FollowJointTrajectoryActionResult& msg = *event.getConstMessage();
    if (controller_goal_.id.id.empty() || msg.status.goal_id.id != controller_goal_.id.id)
      return;
    mark(&controller_goal_, msg.status);
    controller_error_ = msg.result.error_code;
    controller_error_text_ = msg.result.error_string;
  }
  changed_.notify_all();
}

void MotionWatch::onControllerCancel(const ros::MessageEvent<const actionlib_msgs::GoalID>& event)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Whoever sends it, a cancel the controller follows ends the goal as cancelled, not by the controller itself.
  const actionlib_msgs::GoalID& id = *event.getConstMessage();
  if (id.id.empty() || id.id == controller_goal_.id.id)
    controller_cancelled_ = true;
}

void MotionWatch::onControllerState(const ros::MessageEvent<const control_msgs::JointTrajectoryControllerState>& event)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fromOwner(event.getPublisherName(), controller_node_, controller_.state))
      return;
    last_controller_state_ = ros::WallTime::now();
    controller_probe_failed_ = false;
  }
  changed_.notify_all();
}
#endif

void MotionWatch::probeLoop()
{
  std::unique_lock<std::mutex> lock(mutex_);
  ros::WallTime server_probed, controller_probed;
  while (!closing_)
  {
    const ros::WallTime now = ros::WallTime::now();
    const bool server_silent = began_ && now - std::max(last_status_, start_) > kSilence;
    const bool controller_silent =
        began_ && controllerRuns() && now - std::max(last_controller_state_, controller_goal_.seen) > kControllerSilence;
    std::string node;
    bool server = false;
    if (server_silent && now - server_probed >= kProbeAgain)
    {
      node = server_node_;
      server = true;
      server_probed = now;
    }
    else if (controller_silent && now - controller_probed >= kProbeAgain)
    {
      node = controller_node_;
      controller_probed = now;
    }
    if (node.empty())
    {
      // Silence begins without a message to notify: the probe wakes when it would begin.
      ros::WallTime due = now + ros::WallDuration(1.0);
      if (began_)
        due = std::min(due, std::max(std::max(last_status_, start_) + kSilence, server_probed + kProbeAgain));
      if (began_ && controllerRuns())
        due = std::min(due, std::max(std::max(last_controller_state_, controller_goal_.seen) + kControllerSilence,
                                     controller_probed + kProbeAgain));
      const double seconds = std::max(0.001, (due - now).toSec()) + 0.001;
      changed_.wait_for(lock, std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9)));
      continue;
    }
    lock.unlock();
    const bool answered = cellwork::nodeAnswers(node, kProbeWithin);
    lock.lock();
    // A message that came during the probe has cleared the suspicion already.
    if (server && answered)
      server_answered_ = now;
    if (server && last_status_ < now)
      server_probe_failed_ = !answered;
    else if (!server && last_controller_state_ < now)
      controller_probe_failed_ = !answered;
    lock.unlock();
    changed_.notify_all();
    lock.lock();
  }
}
