// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_MOTION_WATCH_H
#define CELLWORK_MOTION_WATCH_H

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <actionlib_msgs/GoalID.h>
#include <actionlib_msgs/GoalStatusArray.h>
#include <ros/message_event.h>
#include <ros/node_handle.h>
#include <ros/publisher.h>
#include <ros/subscriber.h>
#include <ros/wall_timer.h>
#include <sensor_msgs/JointState.h>

#include "planning_interface/moveit_api.h"
#include "runtime/cell_owners.h"

#ifdef CELLWORK_WITH_MOVEIT
#include <control_msgs/FollowJointTrajectoryActionGoal.h>
#include <control_msgs/FollowJointTrajectoryActionResult.h>
#include <control_msgs/JointTrajectoryControllerState.h>
#include <moveit_msgs/DisplayTrajectory.h>
#include <moveit_msgs/MoveGroupActionGoal.h>
#include <moveit_msgs/MoveGroupActionResult.h>
#else
#include <cellwork/MoveToPoseActionGoal.h>
#include <cellwork/MoveToPoseActionResult.h>
#endif

// The supervision of one motion: what the program knows of it besides what
// move() returns, and the rules that decide when the wait for it ends and when
// a stop is confirmed (the table in motion_watch.cpp). Its evidence is the
// arm's own where the cell shows it: the trajectory controller's action goal,
// status, result and state (found in move_group's `controller_list`), the
// group's joints by name in the joint states, each taken only from the node
// that owns it; besides them the move_group action server's status and result
// of this node's goal, from the server's node. Callbacks run on the caller's
// spinner and a probe thread of its own asks silent nodes whether they still
// answer; all state is under one lock, and the main thread waits on its
// condition.
class MotionWatch
{
public:
  // What ended the wait for the motion.
  enum class Ending
  {
    returned,           // move() returned
    interrupted,        // the guard holds an interrupt
    server_lost,        // the server is silent and its node does not answer
    overdue,            // past the deadline
    too_long,           // the trajectory executed lasts longer than the longest motion allowed
    controller_failed,  // the controller ended its goal by itself (aborted, or stopped without a cancel)
    controller_lost     // the controller's state stopped coming while its goal ran
  };

  // How a stop stands.
  enum class Stop
  {
    server_ended,  // the server ended the goal and the group's joints stand still
    joints_still,  // the group's joints stand still while the server cannot tell
    arm_unseen,    // no joint states from their source any more: the arm cannot be watched
    moving         // none of these (yet)
  };

  // `action` is the action's name ("move_group"), `joint_states` the topic of
  // the arm's state, `joints` the group's joints.
  MotionWatch(const std::string& action, const std::string& joint_states, const std::vector<std::string>& joints);
  ~MotionWatch();
  MotionWatch(const MotionWatch&) = delete;
  MotionWatch& operator=(const MotionWatch&) = delete;

  // "move_group action server '/move_group'", as the log lines name it.
  const std::string& serverName() const;
  // "controller 'panda_arm_controller' of node '/cell_hardware'", or empty when no controller is visible.
  std::string controllerName() const;

  // The motion starts now: learns from the master which nodes own the
  // controller and the joint states, says at Debug which supervision it uses,
  // and counts the deadline from now, from `planned` (the duration of plan()'s
  // trajectory, 0 when planning failed) until the trajectory executed is seen.
  void begin(double planned);
  // move() has returned; called on the motion's thread.
  void callReturned();
  // The motion is over for the program: the watch stops listening and probing.
  void finish();

  // Waits for the first ending of the rules. `interrupted` is asked every 10
  // ms: interrupts come from signal handlers, which cannot notify.
  Ending waitForEnding(const std::function<bool()>& interrupted);

  // After move() returned: whether the arm confirms within `within` that the
  // motion is over (the server and the controller ended their goals, the
  // group's joints stand still).
  enum class Confirmation
  {
    over,
    server_lost,   // the server went silent and its node does not answer
    still_running  // stillRunning() says what
  };
  Confirmation confirmEnding(const ros::WallDuration& within);
  // Waits up to `within` for move() to return; whether it has.
  bool waitForReturn(const ros::WallDuration& within);

  // Cancels this motion's goals by id: the move_group goal (a goal still
  // planning then ends before it moves) and the controller's goal (which
  // stops the arm whatever move_group's load). Only this node's goals.
  void cancelGoals();
  // Sends the stop (`send_stop`, then cancelGoals()) every 0.1 s until it is
  // confirmed, until `last`, or, with `end_when_unseen`, until no joint
  // states come from their source; says which.
  Stop waitForStop(const ros::WallTime& last, const std::function<void()>& send_stop, bool end_when_unseen);

  // For the log lines: the duration the deadline was counted from (the
  // trajectory executed where seen, else the plan's), the longest motion
  // allowed, what the controller did, what still runs.
  double expectedDuration() const;
  static double longestMotion();
  bool controllerFailed();
  std::string controllerFailure() const;
  std::string stillRunning() const;
  // The server reported the goal preempted or recalled, and its text.
  bool goalPreempted() const;
  std::string goalText() const;

  // Logs at Debug what was ignored (messages from nodes that do not own the topic, joints of other groups).
  void reportIgnored() const;

private:
  // One action goal of this motion, as its server reports it.
  struct GoalTrack
  {
    actionlib_msgs::GoalID id;  // empty until the goal is seen
    bool reported = false;      // in the server's status or result
    uint8_t status = 0;
    std::string text;
    ros::WallTime seen, ended_seen;
    bool ended() const;
  };

  // Under the lock.
  bool serverLost(const ros::WallTime& now) const;
  bool controllerRuns() const;
  bool controllerLost(const ros::WallTime& now) const;
  bool controllerEndedItself(const ros::WallTime& now) const;
  void mark(GoalTrack* goal, const actionlib_msgs::GoalStatus& status);
  ros::WallTime deadline() const;
  bool jointsStill(const ros::WallTime& now, const ros::WallDuration& span) const;
  bool armUnseen(const ros::WallTime& now) const;
  bool motionOver(const ros::WallTime& now) const;
  Stop stopState(const ros::WallTime& now) const;
  bool fromOwner(const std::string& publisher, const std::string& owner, const std::string& topic);
  void trackStatus(const actionlib_msgs::GoalStatusArray& msg, GoalTrack* goal, bool by_prefix);
  std::string learnJointSource(const cellwork::GraphView& graph);
  std::string learnControllerNode(const cellwork::GraphView& graph);

  void onServerStatus(const ros::MessageEvent<const actionlib_msgs::GoalStatusArray>& event);
  void onJointStates(const ros::MessageEvent<const sensor_msgs::JointState>& event);
#ifdef CELLWORK_WITH_MOVEIT
  using ServerGoal = moveit_msgs::MoveGroupActionGoal;
  using ServerResult = moveit_msgs::MoveGroupActionResult;
  void onExecutedPath(const ros::MessageEvent<const moveit_msgs::DisplayTrajectory>& event);
  void onControllerGoal(const ros::MessageEvent<const control_msgs::FollowJointTrajectoryActionGoal>& event);
  void onControllerStatus(const ros::MessageEvent<const actionlib_msgs::GoalStatusArray>& event);
  void onControllerResult(const ros::MessageEvent<const control_msgs::FollowJointTrajectoryActionResult>& event);
  void onControllerCancel(const ros::MessageEvent<const actionlib_msgs::GoalID>& event);
  void onControllerState(const ros::MessageEvent<const control_msgs::JointTrajectoryControllerState>& event);
#else
  using ServerGoal = cellwork::MoveToPoseActionGoal;
  using ServerResult = cellwork::MoveToPoseActionResult;
#endif
  void onServerGoal(const ros::MessageEvent<const ServerGoal>& event);
  void onServerCancel(const ros::MessageEvent<const actionlib_msgs::GoalID>& event);
  void onServerResult(const ros::MessageEvent<const ServerResult>& event);

  void probeLoop();

  ros::NodeHandle node_handle_;
  const std::string server_name_, server_node_, goal_prefix_, joint_states_topic_;
  const std::vector<std::string> joints_;
  cellwork::TrajectoryController controller_;
  std::string no_controller_why_;
  std::string joint_source_param_;  // ~joint_state_source, read when constructed

  // Everything below, to the publishers, is under the lock.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Who owns what, learned when the motion begins.
  std::string controller_node_, joint_source_;
  ros::WallTime start_, returned_at_;
  ros::Time motion_stamp_;
  double planned_ = 0.0;
  // The server, and the probe's last answer from its node.
  GoalTrack server_goal_;
  ros::WallTime last_status_, server_answered_;
  // The trajectory executed, where seen (the controller's goal, or move_group's executed path).
  double executed_ = -1.0;
  ros::WallTime executed_seen_;
  // The controller.
  GoalTrack controller_goal_;
  int32_t controller_error_ = 0;
  std::string controller_error_text_;
  ros::WallTime last_controller_state_;
  // The group's joints: last position, when it last changed, when a message last carried any of them.
  std::vector<double> positions_;
  std::vector<bool> seen_;
  ros::WallTime unchanged_since_, last_joints_;
  // Messages ignored, per topic.
  std::map<std::string, unsigned> ignored_;
  std::map<std::string, std::string> ignored_from_;
  bool controller_known_ = false;  // in move_group's controller_list (constant after construction)
  bool closing_ = false;
  bool began_ = false;
  bool call_returned_ = false;
  bool running_after_return_ = false;  // a server status after move() returned lists the goal as running
  bool other_goal_runs_ = false;       // the server's last status lists another client's goal as running
  bool server_probe_failed_ = false;
  bool controller_cancelled_ = false;  // a cancel of the controller's goal, or a later goal of move_group's
  bool motion_cancelled_ = false;      // a cancel of the motion's goal, or another client's goal, to move_group
  bool controller_probe_failed_ = false;

  ros::Publisher cancel_pub_, controller_cancel_pub_;
  std::thread probe_thread_;
  // Last, so that they end first: ending one waits for its callback under way.
  std::vector<ros::Subscriber> subscribers_;
};

#endif
