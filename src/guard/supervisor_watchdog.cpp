// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// supervisor_watchdog: runs on the robot side beside move_group and the
// controllers and cancels the goals of a motion whose supervising program no
// longer answers, as an industrial driver's keepalive stops the arm: a
// partition between the operator's PC and the robot's leaves no other stop.
// The invariants it keeps are those of guard/watchdog.h: never a cancel while
// the supervisor answers within the grace, a cancel within grace + one probe
// period (+ its way to the controller) once it does not, and no control
// beyond cancelling the goals of lost supervisors.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include <actionlib_msgs/GoalID.h>
#include <actionlib_msgs/GoalStatus.h>
#include <actionlib_msgs/GoalStatusArray.h>
#include <ros/ros.h>

#include "guard/goal_head.h"
#include "guard/prober.h"
#include "guard/watchdog.h"
#include "runtime/cell_owners.h"
#include "runtime/sigterm.h"

namespace
{
using cellwork::guard::Answers;
using cellwork::guard::ListedGoal;
using cellwork::guard::Prober;
using cellwork::guard::Watchdog;
using cellwork::guard::WatchdogConfig;

const char* const kDefaultController = "/panda_arm_controller/follow_joint_trajectory";

struct Settings
{
  WatchdogConfig decision;
  std::vector<std::string> supervisors{ "Pose_Mover", "WM_TEST_NODE" };
  bool guard_all = false;
  std::string move_group = "/move_group";       // the planning server's action
  std::string move_group_node = "/move_group";  // and its node
  std::vector<std::string> controllers;         // action namespaces, resolved
};

bool positive(double v)
{
  return std::isfinite(v) && v > 0.0;
}

// The settings from the private parameters; false (after a Fatal line) when one is out of range.
bool readSettings(Settings* s)
{
  ros::NodeHandle pnh("~");
  pnh.param("probe_period", s->decision.period, s->decision.period);
  pnh.param("probe_timeout", s->decision.probe_timeout, s->decision.probe_timeout);
  pnh.param("grace", s->decision.grace, s->decision.grace);
  pnh.param("confirm", s->decision.confirm, s->decision.confirm);
  pnh.param("supervisors", s->supervisors, s->supervisors);
  pnh.param("guard_all", s->guard_all, s->guard_all);
  pnh.param("move_group", s->move_group, s->move_group);
  pnh.param("move_group_node", s->move_group_node, s->move_group_node);
  for (std::string& node : s->supervisors)
    if (node.find('/') != std::string::npos)
      node = ros::names::resolve(node);
  s->move_group = ros::names::resolve(s->move_group);
  s->move_group_node = ros::names::resolve(s->move_group_node);
  if (!positive(s->decision.period) || !positive(s->decision.probe_timeout) || !positive(s->decision.grace) ||
      !positive(s->decision.confirm))
  {
    ROS_FATAL("~probe_period, ~probe_timeout, ~grace and ~confirm must be positive seconds");
    return false;
  }
  if (s->decision.grace < s->decision.probe_timeout + s->decision.period)
  {
    ROS_FATAL("~grace (%g s) must be at least ~probe_timeout + ~probe_period (%g s): a supervisor whose answers "
              "take up to the probe's timeout would be taken for lost",
              s->decision.grace, s->decision.probe_timeout + s->decision.period);
    return false;
  }
  std::vector<std::string> controllers;
  if (pnh.getParam("controllers", controllers))
  {
    for (const std::string& c : controllers)
      s->controllers.push_back(ros::names::resolve(c));
    return true;
  }
  // move_group's simple controller manager's list: every trajectory controller it drives.
  XmlRpc::XmlRpcValue list;
  if (ros::param::get(s->move_group_node + "/controller_list", list) && list.getType() == XmlRpc::XmlRpcValue::TypeArray)
    for (int i = 0; i < list.size(); ++i)
    {
      XmlRpc::XmlRpcValue& entry = list[i];
      if (entry.getType() != XmlRpc::XmlRpcValue::TypeStruct || !entry.hasMember("name") ||
          !entry.hasMember("type") || entry["name"].getType() != XmlRpc::XmlRpcValue::TypeString ||
          entry["type"].getType() != XmlRpc::XmlRpcValue::TypeString ||
          static_cast<std::string>(entry["type"]) != "FollowJointTrajectory")
        continue;
      std::string action = entry["name"];
      if (entry.hasMember("action_ns") && entry["action_ns"].getType() == XmlRpc::XmlRpcValue::TypeString)
        action += "/" + static_cast<std::string>(entry["action_ns"]);
      s->controllers.push_back(ros::names::resolve(action));
    }
  if (s->controllers.empty())
    s->controllers.push_back(kDefaultController);
  return true;
}

std::string baseName(const std::string& node)
{
  const std::string::size_type slash = node.rfind('/');
  return slash == std::string::npos ? node : node.substr(slash + 1);
}

std::string joined(const std::vector<std::string>& names)
{
  std::string out;
  for (const std::string& n : names)
    out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The ROS side of the decision: the goal and status topics in, cancels out,
// the probers of the nodes that the decision watches.
class Guard
{
  using GoalEvent = ros::MessageEvent<cellwork::guard::GoalHead const>;
  using StatusEvent = ros::MessageEvent<actionlib_msgs::GoalStatusArray const>;

public:
  explicit Guard(const Settings& settings)
    : settings_(settings)
    , watchdog_(settings.decision, settings.move_group, settings.move_group_node)
    , answers_(std::make_shared<Answers>())
  {
    watch(settings.move_group, true);
    for (const std::string& c : settings.controllers)
      watch(c, false);
    tick_ = nh_.createSteadyTimer(ros::WallDuration(settings.decision.period), &Guard::tick, this);
  }

  ~Guard()
  {
    tick_.stop();
    probers_.clear();
    if (!answers_->waitThreads(settings_.decision.probe_timeout + 1.0))
      ROS_WARN("A probe is still under way at the end");
  }

private:
  void watch(const std::string& action, bool server)
  {
    // Publishers first, so that they are connected before a cancel is due.
    cancels_[action] = nh_.advertise<actionlib_msgs::GoalID>(action + "/cancel", 10);
    // As events, for the sender's name: a lambda alone would bind to the overload
    // that takes the bare message, whose event carries no connection header.
    const boost::function<void(const GoalEvent&)> on_goal = [this, action, server](const GoalEvent& e) {
      goal(action, server, e);
    };
    const boost::function<void(const StatusEvent&)> on_status = [this, action](const StatusEvent& e) {
      status(action, e);
    };
    subscribers_.push_back(nh_.subscribe<cellwork::guard::GoalHead>(action + "/goal", 50, on_goal));
    subscribers_.push_back(nh_.subscribe<actionlib_msgs::GoalStatusArray>(action + "/status", 50, on_status));
  }

  bool guarded(const std::string& node) const
  {
    if (settings_.guard_all)
      return true;
    for (const std::string& s : settings_.supervisors)
      if (s == (s.find('/') == std::string::npos ? baseName(node) : node))
        return true;
    return false;
  }

  void goal(const std::string& action, bool server, const GoalEvent& e)
  {
    const std::string sender = e.getPublisherName();
    const std::string& id = e.getConstMessage()->goal_id.id;
    const bool is_guarded = guarded(sender);
    if (server)
    {
      watchdog_.serverGoal(cellwork::guard::steadyNow(), id, sender, is_guarded);
      // The goal's sender may be a new process under the same name.
      const auto prober = probers_.find(sender);
      if (is_guarded && prober != probers_.end())
        prober->second->restart();
    }
    else
      watchdog_.controllerGoal(cellwork::guard::steadyNow(), action, id, sender, is_guarded);
    syncProbers();
  }

  void status(const std::string& action, const StatusEvent& e)
  {
    std::vector<ListedGoal> goals;
    for (const actionlib_msgs::GoalStatus& g : e.getConstMessage()->status_list)
    {
      const bool ended = g.status == g.PREEMPTED || g.status == g.SUCCEEDED || g.status == g.ABORTED ||
                         g.status == g.REJECTED || g.status == g.RECALLED || g.status == g.LOST;
      goals.push_back({ g.goal_id.id, ended, g.status });
    }
    watchdog_.status(cellwork::guard::steadyNow(), action, e.getPublisherName(), goals);
  }

  void tick(const ros::SteadyTimerEvent&)
  {
    for (const auto& a : answers_->take())
      watchdog_.answered(a.second, a.first);
    const cellwork::guard::Actions actions = watchdog_.tick(cellwork::guard::steadyNow());
    for (const cellwork::guard::Cancel& c : actions.cancels)
    {
      // By id with a zero stamp: only that goal, whatever the clocks say.
      actionlib_msgs::GoalID cancel;
      cancel.id = c.goal_id;
      cancels_[c.action].publish(cancel);
    }
    for (const cellwork::guard::Line& l : actions.lines)
    {
      if (l.level == l.kError)
        ROS_ERROR("%s", l.text.c_str());
      else if (l.level == l.kWarn)
        ROS_WARN("%s", l.text.c_str());
      else
        ROS_INFO("%s", l.text.c_str());
    }
    syncProbers();
  }

  void syncProbers()
  {
    const std::vector<std::string> watched = watchdog_.watched();
    for (auto it = probers_.begin(); it != probers_.end();)
      it = std::find(watched.begin(), watched.end(), it->first) == watched.end() ? probers_.erase(it) : std::next(it);
    for (const std::string& node : watched)
      if (!probers_.count(node))
        probers_[node].reset(new Prober(node, settings_.decision.period, settings_.decision.probe_timeout, answers_));
  }

  Settings settings_;
  ros::NodeHandle nh_;
  Watchdog watchdog_;
  std::shared_ptr<Answers> answers_;
  std::map<std::string, ros::Publisher> cancels_;
  std::vector<ros::Subscriber> subscribers_;
  std::map<std::string, std::unique_ptr<Prober>> probers_;
  ros::SteadyTimer tick_;
};
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "supervisor_watchdog");
  handleSigterm();
  ros::NodeHandle nh;

  Settings settings;
  if (!readSettings(&settings))
    return 1;
  ROS_INFO("Guarding the motions of %s on %s and %s: a probe every %g s (timeout %g s), grace %g s",
           settings.guard_all ? "every node" : joined(settings.supervisors).c_str(), settings.move_group.c_str(),
           joined(settings.controllers).c_str(), settings.decision.period, settings.decision.probe_timeout,
           settings.decision.grace);

  Guard guard(settings);
  ros::spin();
  return 0;
}
