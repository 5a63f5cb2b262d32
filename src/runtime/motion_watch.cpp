// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "runtime/motion_watch.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <ros/console.h>
#include <ros/names.h>
#include <ros/this_node.h>

#ifdef CELLWORK_WITH_CONTROLLER_MANAGER
#include "runtime/managed_controllers.h"
#endif

// The evidence sources. Each takes its topic only from the node that owns it
// (the publisher's name in the connection header) and hands the core typed
// evidence under the lock; the rules are the core's (supervision_core.cpp):
//
//   topic                                         | owner                        | evidence
//   ----------------------------------------------+------------------------------+--------------------------------
//   move_group/goal                               | this node                    | the motion's goal id
//   move_group/goal                               | any other node               | another client's goal
//   move_group/status, result                     | the server's node            | the server's reports
//   move_group/cancel                             | anyone                       | a cancel that explains an end
//   move_group/display_planned_path (MoveIt)      | the server's node            | the executed duration
//   <controller>/follow_joint_trajectory/goal     | the server's node            | a controller goal of the motion
//   <controller>/follow_joint_trajectory/status,  | the controller's node        | the controller's reports
//     result                                      |                              |
//   <controller>/follow_joint_trajectory/cancel   | anyone                       | a cancel that explains an end
//   <controller>/state                            | the controller's node        | the arm (actual positions)
//   joint_states                                  | the cell's joint-state source| the arm (the group's joints)
namespace
{
using actionlib_msgs::GoalStatus;
using cellwork::GraphView;
namespace sv = cellwork::supervision;

// These limits go into the core's setup in begin() and also back the static getters below, so the
// bounds named in log lines are the ones the core was given.
const sv::Limits kLimits;
// One probe may block this long, which is why it runs on the probe thread and with the lock
// released.
const ros::WallDuration kProbeWithin(1.0);
// How long the motion's start waits for the master to list who owns what.
const ros::WallDuration kMasterWithin(2.0);
// Interrupts come from signal handlers, which cannot notify a condition.
const double kLookAtInterrupts = 0.01;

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

// time_from_start counts from the start of the trajectory, so the last point alone gives the whole
// length: points at 0, 0.5 and 2.0 s give 2.0. The empty case is tested first because back() of an
// empty vector is undefined.
double trajectoryDuration(const trajectory_msgs::JointTrajectory& trajectory)
{
  return trajectory.points.empty() ? 0.0 : trajectory.points.back().time_from_start.toSec();
}
#endif

// The size test must come first, as the unsigned subtraction would wrap around for a text shorter
// than the ending. For "/a/goal" and "/goal" it compares the 5 characters from index 7 - 5 = 2.
bool endsWith(const std::string& text, const std::string& end)
{
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "/cell/joint_state_publisher" gives "joint_state_publisher"; a name without a slash comes back
// whole.
std::string baseName(const std::string& node)
{
  const size_t slash = node.rfind('/');
  return slash == std::string::npos ? node : node.substr(slash + 1);
}

// `stamp`: the message's header stamp, by which the core orders reports that came apart.
sv::GoalReport report(const GoalStatus& status, const ros::Time& stamp)
{
  sv::GoalReport r;
  r.id = status.goal_id.id;
  r.status = status.status;
  r.text = status.text;
  r.stamp = stamp.toSec();
  return r;
}

// Every report of one message gets the array's header stamp, not the stamp inside its goal id, so
// the reports of one array count as made at the same time.
std::vector<sv::GoalReport> reports(const actionlib_msgs::GoalStatusArray& msg)
{
  std::vector<sv::GoalReport> list;
  list.reserve(msg.status_list.size());
  for (const GoalStatus& status : msg.status_list)
    list.push_back(report(status, msg.header.stamp));
  return list;
}
}  // namespace

// Each query of the master made here has its own bound of kMasterWithin. Callbacks may run as soon
// as their subscription stands, but what passes through fromOwner() is dropped until begin() has
// learnt the owners.
MotionWatch::MotionWatch(const std::string& action, const std::string& joint_states,
                         const std::vector<std::string>& joints)
  : server_name_("move_group action server '" + node_handle_.resolveName(action) + "'")
  // The action server is the node named as the action's namespace: MoveIt's
  // move_group and the simulated cell's stand-in both run as "move_group".
  , server_node_(node_handle_.resolveName(action))
  , joint_states_topic_(node_handle_.resolveName(joint_states))
  , joints_(joints)
{
  controller_known_ = cellwork::findTrajectoryController(action + "/controller_list", joints_, &controller_,
                                                         &no_controller_why_, kMasterWithin);
#ifdef CELLWORK_WITH_CONTROLLER_MANAGER
  // Asked only when the controller list gave no match, so an entry in the list takes precedence
  // over what the controller manager knows.
  if (!controller_known_)
    controller_known_ = cellwork::findManagedController(node_handle_.resolveName(action), joints_, &controller_,
                                                        &no_controller_why_, kMasterWithin);
#endif
  // Read before the motion: at its start, an interrupt the guard holds comes as
  // a signal, which cuts roscpp's calls to the master short.
  XmlRpc::XmlRpcValue source;
  // The type is tested before the cast because XmlRpcValue throws when a value of another type is
  // read as a string. Without a usable value the member stays empty, and learnJointSource() goes
  // by the graph.
  if (cellwork::getParamWithin("~joint_state_source", &source, kMasterWithin) &&
      source.getType() == XmlRpc::XmlRpcValue::TypeString)
    joint_source_param_ = static_cast<std::string>(source);
#ifndef CELLWORK_WITH_MOVEIT
  // Without the controller message types there are no controller callbacks to subscribe, so a
  // controller that was found is put aside. learnControllerNode() then returns empty, and the arm
  // is followed by its joint states alone.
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
  // Messages of every publisher on this topic take places in the queue before the owner check can
  // drop them; when it is full, roscpp discards the oldest.
  subscribers_.push_back(node_handle_.subscribe(joint_states, 100, &MotionWatch::onJointStates, this));
#ifdef CELLWORK_WITH_MOVEIT
  subscribers_.push_back(node_handle_.subscribe(action + "/display_planned_path", 10, &MotionWatch::onExecutedPath,
                                                this));
  if (controller_known_)
  {
    // Advertised only with a known controller; otherwise the publisher stays empty, which
    // waitConnected() tests before using it. pump() needs no such test, because
    // onControllerGoal(), which gives the core the goals to cancel, is subscribed in this same
    // branch.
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
  // Started last: the loop uses the lock, the condition and the flags at once, and an exception
  // thrown after the start would destroy a joinable thread, which ends the program.
  probe_thread_ = std::thread([this] { probeLoop(); });
}

// The subscribers are shut down without the lock, since shutdown() waits for a callback under way
// and that callback may itself be waiting for mutex_. Once they have ended, no more evidence comes
// in and only the probe thread is left to stop.
MotionWatch::~MotionWatch()
{
  for (ros::Subscriber& subscriber : subscribers_)
    subscriber.shutdown();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that the probe thread cannot test the flag, miss the change and then
    // go to sleep past the notification.
    closing_ = true;
  }
  changed_.notify_all();
  // This may wait for a probe under way, up to about kProbeWithin.
  probe_thread_.join();
}

// Seconds on the steady clock, which neither a change of the system time nor simulated time moves.
// Its zero has nothing to do with the header stamps, so the two must not be subtracted from each
// other; the core gets them as separate values.
double MotionWatch::now() const
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

// Called by begin() with the lock held, so it must not lock again. The node that publishes the
// controller's status is the owner; among several, it is the one that also offers a controller
// manager's service. If '/cell_hardware' and '/relay' both publish and only the first offers
// switch_controller, '/cell_hardware' is taken. Each empty return for a known controller leaves
// its reason in no_controller_why_ for begin()'s log line.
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
      // Only the end of the name is compared, because a controller manager may run in any
      // namespace: "/arm/controller_manager/switch_controller" matches too.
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

// Tried in this order: the private parameter, the controller's node, the server's node if it
// publishes the topic, the sole publisher, a node called joint_state_publisher. begin() must have
// set controller_node_ before, since the second choice reads it. An empty result makes fromOwner()
// turn down every joint state.
std::string MotionWatch::learnJointSource(const GraphView& graph)
{
  // Resolved because publisher names in connection headers are absolute: in the root namespace
  // "cell_hardware" becomes "/cell_hardware", and only that form can match.
  if (!joint_source_param_.empty())
    return ros::names::resolve(joint_source_param_);
  // Taken without looking whether the node publishes the joint states.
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

// The outcome is kept together with the list, so begin() can tell a list that was read from one
// that was not.
void MotionWatch::readOwnersAhead()
{
  graph_ahead_read_ = cellwork::readGraph(&graph_ahead_, kMasterWithin);
}

// The graph is read before the lock is taken, since the master may need up to kMasterWithin and
// the callbacks and the probe thread would be held up meanwhile. The rest happens under one lock,
// so no callback sees owners that are set while the core has not begun.
void MotionWatch::begin(double planned, const std::function<void()>& send_stop)
{
  GraphView graph;
  bool graph_read = cellwork::readGraph(&graph, kMasterWithin);
  // The earlier list serves only when the master fails now; a fresh list is preferred because
  // nodes may have come or gone since.
  const bool ahead = !graph_read && graph_ahead_read_;
  if (ahead)
  {
    graph = graph_ahead_;
    graph_read = true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  send_stop_ = send_stop;
  if (graph_read)
    controller_node_ = learnControllerNode(graph);
  else
    no_controller_why_ = "the master did not list the graph";
  if (ahead)
    ROS_DEBUG("Motion supervision: the master did not list the graph within %.1f s; its list from before the plan "
              "names the owners",
              kMasterWithin.toSec());
  // With no list at all the graph is empty here, so only the parameter or an already known
  // controller node can still name the source.
  joint_source_ = learnJointSource(graph);
  // This opens fromOwner() and the probe loop. Evidence still cannot reach the core before
  // core_.begin() below, because both wait for the lock held here.
  began_ = true;
  began_at_ = now();
  sv::SupervisionCore::Setup setup;
  setup.controller_visible = !controller_node_.empty();
  // Tells the core whether the controller's reports and the joint states hang on the same node,
  // and so are not independent of each other.
  setup.joint_states_from_controller_node = setup.controller_visible && joint_source_ == controller_node_;
  setup.joints = joints_.size();
  setup.planned = planned;
  setup.limits = kLimits;
  core_.begin(began_at_, setup);
  if (!controller_node_.empty())
    ROS_DEBUG("Motion supervision: the controller '%s' of node '%s', the joint states of '%s', the %s",
              controller_.name.c_str(), controller_node_.c_str(), joint_source_.c_str(), server_name_.c_str());
  else
    ROS_DEBUG("Motion supervision: the %s and the joint states of '%s' (no controller visible: %s)",
              server_name_.c_str(), joint_source_.empty() ? "no node" : joint_source_.c_str(),
              no_controller_why_.c_str());
}

// Runs without the lock, so callbacks go on while it polls; the subscriptions and publishers it
// looks at do not change after construction. When the time is up it only warns, and the motion may
// start all the same.
void MotionWatch::waitConnected(double within, const std::function<bool()>& go_on)
{
  // Returns the topics without a peer joined by commas; an empty string means that all needed
  // links stand.
  const auto missing = [this] {
    std::string what;
    const auto add = [&what](const std::string& name) { what += (what.empty() ? "" : ", ") + name; };
    for (const ros::Subscriber& subscriber : subscribers_)
      // Another client's goals and anyone's cancels need not be there.
      if (subscriber.getNumPublishers() == 0 && !endsWith(subscriber.getTopic(), "/goal") &&
          !endsWith(subscriber.getTopic(), "/cancel") && !endsWith(subscriber.getTopic(), "/display_planned_path"))
        add(subscriber.getTopic());
    if (cancel_pub_.getNumSubscribers() == 0)
      add(cancel_pub_.getTopic() + " (no subscriber)");
    if (controller_cancel_pub_ && controller_cancel_pub_.getNumSubscribers() == 0)
      add(controller_cancel_pub_.getTopic() + " (no subscriber)");
    return what;
  };
  const auto last = std::chrono::steady_clock::now() + std::chrono::duration<double>(within);
  // Looked at once before the loop, so links that already stand cost no wait, even with `within`
  // at 0.
  std::string what = missing();
  while (!what.empty() && go_on() && std::chrono::steady_clock::now() < last)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    what = missing();
  }
  // Asking go_on() again keeps the warning away when the wait was broken off, as no motion is
  // about to start then.
  if (!what.empty() && go_on())
    ROS_WARN("The motion starts before the watch is connected to %s: its evidence and its stop may come late",
             what.c_str());
}

void MotionWatch::callReturned()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    core_.callReturned(now());
  }
  // Notified after the lock is released, so a woken wait can take it at once instead of blocking
  // on it again.
  changed_.notify_all();
}

void MotionWatch::finish()
{
  // The subscriptions end with the watch, in the program's teardown: ending
  // one now asks the master, which a lost link would hold up before the
  // program's last lines.
  std::lock_guard<std::mutex> lock(mutex_);
  // From here fromOwner() refuses messages without counting them and the probe loop asks no node.
  // The core keeps its state, so the methods for the log lines still answer.
  began_ = false;
}

// Needs the lock held and returns with it held, but may release it in between: callbacks can
// change the core meanwhile, so callers read the phase or the outcome only after this returns.
// Each wait below calls it on every pass, which is what drives the core's deadlines and resends
// when no message arrives.
void MotionWatch::pump(std::unique_lock<std::mutex>& lock)
{
  const sv::Actions act = core_.step(now());
  // The flags are only raised here and the probe thread lowers them, so a repeated request for a
  // node not yet asked stays a single one.
  if (act.probe_server)
    probe_server_ = true;
  if (act.probe_controller)
    probe_controller_ = true;
  if (act.probe_server || act.probe_controller)
    changed_.notify_all();
  if (!act.cancel && !act.stop)
    return;
  // A cancel names its goal with a zero stamp, as actionlib's client does: a
  // stamp would also cancel every goal of other clients stamped before it.
  actionlib_msgs::GoalID server_goal;
  // The goal ids are copied while the lock is held, because callbacks may change the core's lists
  // once it is released below.
  server_goal.id = core_.serverGoalId();
  std::vector<actionlib_msgs::GoalID> controller_goals;
  for (const std::string& id : core_.controllerGoalIds())
  {
    actionlib_msgs::GoalID goal;
    goal.id = id;
    controller_goals.push_back(goal);
  }
  // A copy, so that the call below does not read the member without the lock.
  const std::function<void()> send_stop = send_stop_;
  // stop() and the publishing run without the lock, so a slow call there holds up neither the
  // evidence callbacks nor the probe thread.
  lock.unlock();
  if (act.stop && send_stop)
    send_stop();
  if (act.cancel)
  {
    // Must not be sent with an empty id: in actionlib an empty id with a zero stamp cancels all
    // goals of the server, other clients' included.
    if (!server_goal.id.empty())
      cancel_pub_.publish(server_goal);
    for (const actionlib_msgs::GoalID& goal : controller_goals)
      controller_cancel_pub_.publish(goal);
  }
  lock.lock();
}

// Each pass hands an interrupt to the core before pump(), so the stop goes out in the same pass.
// `interrupted` is called with the lock held and must not call methods of this watch that take it.
MotionWatch::Ending MotionWatch::waitForEnding(const std::function<bool()>& interrupted)
{
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;)
  {
    if (interrupted())
      core_.interrupt(now());
    pump(lock);
    const sv::Phase phase = core_.phase();
    if (phase == sv::Phase::stopping || phase == sv::Phase::ended)
      return core_.ending();
    // Evidence wakes this early; otherwise it looks again after 10 ms. A spurious wake does no
    // harm, as each pass judges everything anew.
    changed_.wait_for(lock, std::chrono::duration<double>(kLookAtInterrupts));
  }
}

// The return is tested before the deadline, so a call that came back during the last pass still
// counts, and with `within` at 0 there is one full pass. False also means that the core has ended,
// after which waiting longer brings nothing.
bool MotionWatch::waitForReturn(double within)
{
  std::unique_lock<std::mutex> lock(mutex_);
  const double last = now() + within;
  for (;;)
  {
    pump(lock);
    if (core_.callHasReturned())
      return true;
    if (now() >= last || core_.phase() == sv::Phase::ended)
      return false;
    changed_.wait_for(lock, std::chrono::duration<double>(kLookAtInterrupts));
  }
}

// This loop has no time limit of its own; it relies on the core's reaching Phase::ended, which the
// time passed to step() by pump() brings about.
MotionWatch::Outcome MotionWatch::waitForStop()
{
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;)
  {
    pump(lock);
    if (core_.phase() == sv::Phase::ended)
      return core_.outcome();
    changed_.wait_for(lock, std::chrono::duration<double>(kLookAtInterrupts));
  }
}

// Both times are on the clock of now(): begun at 100.0 and ended at 112.5 gives 12.5. The value
// has a meaning only once the core has an ending.
double MotionWatch::waited() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return core_.endedAt() - began_at_;
}

double MotionWatch::expectedDuration() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return core_.expectedDuration();
}

double MotionWatch::longestMotion()
{
  return kLimits.longest_motion;
}

double MotionWatch::silence()
{
  return kLimits.silence;
}

double MotionWatch::controllerSilence()
{
  return kLimits.controller_silence;
}

double MotionWatch::codeWithin()
{
  return kLimits.code_within;
}

// A clear verdict returns at once; only a preemption not yet explained keeps the loop waiting, and
// the core ends that by the time passed in. The wait releases the lock, so the callback with the
// explaining cancel can get in. pump() is not called, so nothing is sent from here.
bool MotionWatch::controllerFailed()
{
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;)
  {
    if (core_.controllerFailedItself(now()))
      return true;
    if (!core_.controllerPreemptionUnexplained(now()))
      return false;
    changed_.wait_for(lock, std::chrono::duration<double>(kLookAtInterrupts));
  }
}

// The core gives either a whole phrase that begins with "ended", passed on as it is, or a status
// that is completed here. ABORTED with the code PATH_TOLERANCE_VIOLATED and the text "x" becomes:
// aborted its goal (ABORTED, PATH_TOLERANCE_VIOLATED: "x").
std::string MotionWatch::controllerFailure() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  std::string failure = core_.controllerFailure();
  if (failure.compare(0, 5, "ended") == 0)
    return failure;
#ifdef CELLWORK_WITH_MOVEIT
  std::string what = failure + ", " + controllerErrorName(core_.controllerErrorCode());
#else
  std::string what = failure;
#endif
  if (!core_.controllerErrorText().empty())
    what += ": \"" + core_.controllerErrorText() + "\"";
  return "aborted its goal (" + what + ")";
}

// The core knows no node names, so its general words are replaced by the real ones. The numbers
// 10, 14 and 26 are the lengths of the compared beginnings, and the core's wording must keep
// matching them: "the server" is cut off and the rest is put after server_name_. A phrase that
// matches none goes out unchanged.
std::string MotionWatch::stillRunning() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  std::string what = core_.stillRunning(now());
  if (what.compare(0, 10, "the server") == 0)
    return "the " + server_name_ + what.substr(10);
  if (what.compare(0, 14, "the controller") == 0)
    return "the controller '" + controller_.name + "'" + what.substr(14);
  if (what.compare(0, 26, "the arm's joint states do ") == 0)
    return "no joint states come from '" + (joint_source_.empty() ? "any node" : joint_source_) + "'";
  return what;
}

bool MotionWatch::goalPreempted() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return core_.goalPreempted();
}

std::string MotionWatch::goalText() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return core_.goalText();
}

// An empty server text means that the server did end the motion, and an empty controller text adds
// nothing to the line. The arm's part is always there.
std::string MotionWatch::unconfirmed() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  const sv::Unconfirmed u = core_.unconfirmed(now());
  std::string what;
  if (!u.server.empty())
    what += "the " + server_name_ + " " + u.server;
  else
    what += "the " + server_name_ + " ended the motion";
  if (!u.controller.empty())
    what += "; the controller '" + controller_.name + "' " + u.controller;
  // The phrase must equal the core's text exactly; a change of wording there would drop the names
  // of the sources from this line.
  what += "; " + (u.arm == "its joint states do not come" ?
                      std::string("no joint states come from '") + (joint_source_.empty() ? "any node" : joint_source_) +
                          "'" +
                          (controller_node_.empty() ? "" : " nor the controller's state") :
                      u.arm);
  return what;
}

double MotionWatch::sinceStop() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return now() - core_.stopStartedAt();
}

void MotionWatch::reportIgnored() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  // ignored_from_.at() finds its entry because both maps are filled together under the same key
  // wherever a message is counted.
  for (const auto& topic : ignored_)
    ROS_DEBUG("Ignored %u messages on %s that are not the motion's own (the last from '%s')", topic.second,
              topic.first.c_str(), ignored_from_.at(topic.first).c_str());
}

// Needs the lock held, as it reads began_ and writes the counters. An unknown owner is an empty
// name and matches nobody, so its topic's messages are counted as ignored and do not serve as
// evidence.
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

// Puts the values in the order of joints_, whatever the message's order, and leaves NaN where a
// joint is absent. For joints a, b, c a message with names c, x, a and positions 3, 9, 1 gives 1,
// NaN, 3. `any` tells whether at least one joint matched.
std::vector<double> MotionWatch::groupPositions(const std::vector<std::string>& names,
                                                const std::vector<double>& positions, bool* any) const
{
  std::vector<double> group(joints_.size(), std::numeric_limits<double>::quiet_NaN());
  *any = false;
  // The two arrays may differ in length, as a JointState may leave its positions empty; the
  // shorter one bounds the reading.
  const size_t count = std::min(names.size(), positions.size());
  for (size_t i = 0; i < count; ++i)
  {
    const auto joint = std::find(joints_.begin(), joints_.end(), names[i]);
    if (joint == joints_.end())
      continue;
    group[static_cast<size_t>(joint - joints_.begin())] = positions[i];
    *any = true;
  }
  return group;
}

// The callbacks with an inner block share this pattern: check the owner, feed the core under the
// lock, release it, then wake the waits. A message turned down returns from inside the block and
// wakes nobody.
void MotionWatch::onServerStatus(const ros::MessageEvent<const actionlib_msgs::GoalStatusArray>& event)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fromOwner(event.getPublisherName(), server_node_, "move_group status"))
      return;
    core_.serverStatus(now(), reports(*event.getConstMessage()));
  }
  changed_.notify_all();
}

void MotionWatch::onServerResult(const ros::MessageEvent<const ServerResult>& event)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fromOwner(event.getPublisherName(), server_node_, "move_group result"))
      return;
    core_.serverResult(now(), report(event.getConstMessage()->status, event.getConstMessage()->header.stamp));
  }
  changed_.notify_all();
}

// The id passed on here is how the core learns which goal is the motion's own. There is no
// notification; the waits come by within 10 ms anyway.
void MotionWatch::onServerGoal(const ros::MessageEvent<const ServerGoal>& event)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!began_)
    return;
  // Every client's goals pass here: this node's own is the motion's, another's preempts it.
  if (event.getPublisherName() != ros::this_node::getName())
    core_.otherClientGoal(now());
  else
    core_.ownGoal(now(), event.getConstMessage()->goal_id.id);
}

void MotionWatch::onServerCancel(const ros::MessageEvent<const actionlib_msgs::GoalID>& event)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Whoever sends it: a cancel that names no goal, or this one, explains why the motion ends.
  core_.serverCancel(now(), event.getConstMessage()->id);
}

void MotionWatch::onJointStates(const ros::MessageEvent<const sensor_msgs::JointState>& event)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fromOwner(event.getPublisherName(), joint_source_, joint_states_topic_))
      return;
    const sensor_msgs::JointState& msg = *event.getConstMessage();
    bool any = false;
    sv::JointSample sample;
    sample.positions = groupPositions(msg.name, msg.position, &any);
    // The owner may also publish messages for other joints alone, such as a gripper's. They say
    // nothing about the arm, so they do not count as a sample, and they are tallied under a key of
    // their own, apart from messages of foreign nodes.
    if (!any)
    {
      ++ignored_[joint_states_topic_ + " without the group's joints"];
      ignored_from_[joint_states_topic_ + " without the group's joints"] = event.getPublisherName();
      return;
    }
    sample.stamp = msg.header.stamp.toSec();
    core_.armSample(now(), sv::SupervisionCore::ArmSource::joint_states, sample);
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
    double duration = 0.0;
    // The parts run one after the other, so their lengths add up: 1.5 s and 2.0 s give 3.5 s.
    for (const moveit_msgs::RobotTrajectory& part : event.getConstMessage()->trajectory)
      duration += trajectoryDuration(part.joint_trajectory);
    core_.executedPath(now(), duration);
  }
  changed_.notify_all();
}

void MotionWatch::onControllerGoal(const ros::MessageEvent<const control_msgs::FollowJointTrajectoryActionGoal>& event)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The controller's goals come from move_group.
    if (!fromOwner(event.getPublisherName(), server_node_, controller_.action + "/goal"))
      return;
    // The sender can be right although no controller node is known. The core was then set up
    // without a visible controller, so it is not given goals whose reports would all be refused.
    if (controller_node_.empty())
      return;
    core_.controllerGoal(now(), event.getConstMessage()->goal_id.id,
                         trajectoryDuration(event.getConstMessage()->goal.trajectory));
  }
  changed_.notify_all();
}

void MotionWatch::onControllerStatus(const ros::MessageEvent<const actionlib_msgs::GoalStatusArray>& event)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fromOwner(event.getPublisherName(), controller_node_, controller_.action + "/status"))
      return;
    core_.controllerStatus(now(), reports(*event.getConstMessage()));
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
    // The code and the text go along with the status because controllerFailure() builds its line
    // from them later.
    core_.controllerResult(now(), report(msg.status, msg.header.stamp), msg.result.error_code, msg.result.error_string);
  }
  changed_.notify_all();
}

void MotionWatch::onControllerCancel(const ros::MessageEvent<const actionlib_msgs::GoalID>& event)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Whoever sends it, a cancel the controller follows ends the goal as cancelled, not by the controller itself.
  core_.controllerCancel(now(), event.getConstMessage()->id);
}

void MotionWatch::onControllerState(const ros::MessageEvent<const control_msgs::JointTrajectoryControllerState>& event)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fromOwner(event.getPublisherName(), controller_node_, controller_.state))
      return;
    const control_msgs::JointTrajectoryControllerState& msg = *event.getConstMessage();
    bool any = false;
    sv::JointSample sample;
    // Taken from `actual`, the measured positions, not from `desired`, which would show the arm
    // moving as planned even if it stood still.
    sample.positions = groupPositions(msg.joint_names, msg.actual.positions, &any);
    sample.stamp = msg.header.stamp.toSec();
    core_.armSample(now(), sv::SupervisionCore::ArmSource::controller_state, sample);
  }
  changed_.notify_all();
}
#endif

// Holds the lock except while it waits, asks a node or notifies. One node is asked per pass, the
// server first; a request for the controller stays raised for the next pass.
void MotionWatch::probeLoop()
{
  std::unique_lock<std::mutex> lock(mutex_);
  while (!closing_)
  {
    std::string node;
    bool server = false;
    if (probe_server_)
    {
      // Lowered before the node is asked, so a request that comes during the probe is not lost but
      // leads to another one.
      probe_server_ = false;
      node = server_node_;
      server = true;
    }
    else if (probe_controller_)
    {
      probe_controller_ = false;
      node = controller_node_;
    }
    // True when there is nothing to ask, when the node is unknown and when no motion is under way;
    // a request taken up in these cases is dropped. The wait ends early on a notification, so
    // closing_ is noticed soon.
    if (node.empty() || !began_)
    {
      changed_.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    // Taken before the call, so the core gets the time of the question besides that of the answer,
    // which may be up to a second later.
    const double asked = now();
    // Holding the lock through the probe would stall the callbacks and the waits that send the
    // stops.
    lock.unlock();
    const bool answered = cellwork::nodeAnswers(node, kProbeWithin);
    lock.lock();
    core_.probeAnswer(now(), server, answered, asked);
    lock.unlock();
    changed_.notify_all();
    // Taken again because the loop's condition reads closing_ and the next pass reads the flags.
    lock.lock();
  }
}
