// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_GUARD_WATCHDOG_H
#define CELLWORK_GUARD_WATCHDOG_H

#include <map>
#include <set>
#include <string>
#include <vector>

// The decision of supervisor_watchdog, without ROS: goal and status events and
// probe answers in, each with its time on a monotonic clock (s), cancels and
// log lines out. It holds these invariants:
//  1. It never cancels a goal whose supervisor answered a probe within the last
//     `grace` seconds (time the guard itself did not run does not count as
//     silence: an answer it could not take in is no evidence of a loss).
//  2. Once a supervisor stops answering, every goal of its motion still running
//     is cancelled within grace + one tick period of its last answer, plus the
//     cancel's way to the controller; the cancel is sent again every tick until
//     the goal's owner reports it ended.
//  3. It takes no control beyond cancelling goals: cancels of the goals of
//     lost supervisors, by id, and nothing else; goals that no guarded program
//     supervises are never cancelled.
namespace cellwork
{
namespace guard
{
struct WatchdogConfig
{
  double grace = 1.5;    // s without an answer after which a supervisor is lost
  double period = 0.1;   // s between ticks: probes, the loss check and cancels resent
  // s a probe waits for its answer (the probers' setting, beside the grace it must fit in):
  // two round trips (connect, call) at up to 300 ms each, and room to spare.
  double probe_timeout = 1.0;
  double confirm = 2.0;  // s after the first cancel without an end reported: one warning
  double forget = 60.0;  // s after which a goal never listed by any status is dropped
  // s a server's goal to a controller waits for the client's goal it carries out,
  // where that comes later over its own connection; less than the grace
  double attribute_within = 1.0;
};

// A goal as a status message lists it.
struct ListedGoal
{
  std::string id;
  bool ended;  // a terminal state: PREEMPTED, SUCCEEDED, ABORTED, REJECTED, RECALLED, LOST
  int state;   // actionlib_msgs/GoalStatus's value, for the log
};

struct Cancel
{
  std::string action;  // the action namespace: "/move_group", "/panda_arm_controller/follow_joint_trajectory"
  std::string goal_id;
};

struct Line
{
  enum Level
  {
    kInfo,
    kWarn,
    kError
  };
  Level level;
  std::string text;
};

struct Actions
{
  std::vector<Cancel> cancels;
  std::vector<Line> lines;
};

class Watchdog
{
public:
  // `server_action`: the planning server's action ("/move_group"); `server_node`:
  // its node, the only one whose goals to the controllers belong to the
  // motions of its clients and whose status of its own goals counts.
  Watchdog(const WatchdogConfig& config, const std::string& server_action, const std::string& server_node);

  // A goal to the planning server from `sender`; `guarded`: whether the guard
  // guards that node. The goal is evidence that its sender lives.
  void serverGoal(double t, const std::string& id, const std::string& sender, bool guarded);
  // A goal to a controller's action from `sender`: the server's (a motion of
  // the server's current goal) or a guarded node's own.
  void controllerGoal(double t, const std::string& action, const std::string& id, const std::string& sender,
                      bool guarded);
  // A status message of `action` (the server's or a controller's) from `publisher`.
  void status(double t, const std::string& action, const std::string& publisher, const std::vector<ListedGoal>& goals);
  // A probe of `supervisor` answered, at `t`.
  void answered(double t, const std::string& supervisor);
  // The tick: the loss check and the cancels due.
  Actions tick(double t);

  // The supervisors of goals that run: the nodes to probe.
  std::vector<std::string> watched() const;
  // Whether any goal of `supervisor` is being cancelled.
  bool cancelling(const std::string& supervisor) const;

private:
  struct Goal
  {
    std::string supervisor;  // empty: no guarded program supervises it
    double received = 0.0;
    std::string owner;       // the status publisher that first listed it
    bool listed = false;
    bool cancelling = false;
    double cancel_since = 0.0;
    bool warned = false;
  };
  struct Supervisor
  {
    double last_alive = 0.0;
    bool lost = false;
  };
  using GoalKey = std::pair<std::string, std::string>;  // action, goal id

  void alive(const std::string& supervisor, double t);
  void end(const GoalKey& key, const Goal& goal, const std::string& how);
  void watching(const std::string& action, const std::string& id, const std::string& supervisor);

  WatchdogConfig config_;
  std::string server_action_;
  std::string server_node_;
  std::map<GoalKey, Goal> goals_;
  std::map<std::string, Supervisor> supervisors_;
  std::set<std::pair<std::string, std::string>> owners_;  // action, a node that listed its goals running
  std::string current_server_goal_;  // the last goal the server was sent
  bool current_server_goal_ended_ = false;  // the server's status lists it ended
  // The server's goals to the controllers that came while it ran no goal the
  // guard knows of: over another connection, such a goal may come before the
  // client's goal it carries out. The next server goal within attribute_within
  // takes them; after that they belong to no known motion and are dropped.
  struct Held
  {
    GoalKey key;
    double received;
  };
  std::vector<Held> held_;
  std::vector<Line> pending_lines_;  // lines of events between ticks
  bool ticked_ = false;
  double last_tick_ = 0.0;
};
}  // namespace guard
}  // namespace cellwork

#endif
