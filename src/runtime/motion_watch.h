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
#include "runtime/supervision_core.h"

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

// The supervision of one motion, on the ROS side: the evidence sources (one
// subscription each, with its owner check; what they ignore is counted) feed
// the decision core (SupervisionCore, src/runtime/supervision_core.h, where
// the invariants and the table of transitions are) under one lock, and the
// waits below carry out the core's actions: the cancels of the motion's own
// goals, the planning interface's stop(), the probes of silent nodes (on a
// thread of its own). The evidence is the arm's own where the cell shows it:
// the trajectory controller's goal, status, result and state (found in
// move_group's `controller_list`), the group's joints by name in the joint
// states, each taken only from the node that owns it; besides them the
// move_group action server's status and result of this node's goal.
class MotionWatch
{
public:
  using Ending = cellwork::supervision::Ending;
  using Outcome = cellwork::supervision::StopOutcome;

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

  // Waits up to `within` s, or while `go_on` says so, until the watch's links
  // stand: its subscriptions of the server's (and the controller's) topics and
  // the joint states have a publisher, and its cancels a subscriber, so that
  // neither evidence nor a stop is lost at the motion's start; a Warn line
  // names what did not connect.
  void waitConnected(double within, const std::function<bool()>& go_on);
  // Reads from the master which nodes own the controller and the joint states
  // ahead of the motion (within 2 s), for begin() to fall back on where the
  // master does not answer it in time then (a slow or lossy link to the master).
  void readOwnersAhead();
  // The motion starts now: learns from the master which nodes own the
  // controller and the joint states, says at Info which truth it uses, and
  // counts the deadline from `planned` (plan()'s duration, 0 when planning
  // failed) until the trajectory executed is seen. `send_stop` is the
  // planning interface's stop(), called with every resend of the cancels.
  void begin(double planned, const std::function<void()>& send_stop);
  // move() has returned; called on the motion's thread.
  void callReturned();
  // The motion is over for the program: the watch stops taking evidence and
  // probing (its subscriptions end with it, in the program's teardown).
  void finish();

  // Waits until the wait for the motion ends: the motion is over (Ending::returned)
  // or the core stops the arm (any other ending; the cancels have gone out).
  // `interrupted` is asked every 10 ms: interrupts come from signal handlers,
  // which cannot notify.
  Ending waitForEnding(const std::function<bool()>& interrupted);
  // Waits up to `within` for move() to return, stopping meanwhile; whether it has.
  bool waitForReturn(double within);
  // Goes on stopping (the cancels and stop() every 0.1 s) until the core
  // confirms the stop or gives up on it at its bound; says which.
  Outcome waitForStop();

  // For the log lines.
  double waited() const;                  // from begin() to the ending
  double expectedDuration() const;        // the executed trajectory's where seen, else the plan's
  static double longestMotion();
  static double silence();
  static double controllerSilence();
  static double codeWithin();
  // The controller ended the motion's goal by itself; a preemption waits up
  // to 0.2 s for the cancel or the later goal that would explain it.
  bool controllerFailed();
  std::string controllerFailure() const;  // "aborted its goal (ABORTED, PATH_TOLERANCE_VIOLATED: "...")"
  std::string stillRunning() const;
  bool goalPreempted() const;  // the server reported the goal preempted or recalled
  std::string goalText() const;
  // What an unconfirmed stop could not confirm, as the Error line says it.
  std::string unconfirmed() const;
  double sinceStop() const;  // seconds since the first stop

  // Logs at Debug what was ignored (messages from nodes that do not own the topic, joints of other groups).
  void reportIgnored() const;

private:
  double now() const;
  // Under the lock: one step of the core, its actions carried out (the lock is released around publishing).
  void pump(std::unique_lock<std::mutex>& lock);
  bool fromOwner(const std::string& publisher, const std::string& owner, const std::string& topic);
  std::string learnJointSource(const cellwork::GraphView& graph);
  std::string learnControllerNode(const cellwork::GraphView& graph);
  std::vector<double> groupPositions(const std::vector<std::string>& names, const std::vector<double>& positions,
                                     bool* any) const;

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
  const std::string server_name_, server_node_, joint_states_topic_;
  const std::vector<std::string> joints_;
  cellwork::TrajectoryController controller_;
  std::string no_controller_why_;
  std::string joint_source_param_;  // ~joint_state_source, read when constructed
  cellwork::GraphView graph_ahead_;  // readOwnersAhead()'s
  bool graph_ahead_read_ = false;
  std::function<void()> send_stop_;

  // Everything below, to the publishers, is under the lock.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  cellwork::supervision::SupervisionCore core_;
  std::string controller_node_, joint_source_;
  double began_at_ = 0.0;
  // The probe thread's work: a node to ask, and when it was asked for.
  bool probe_server_ = false, probe_controller_ = false;
  // Messages ignored, per topic.
  std::map<std::string, unsigned> ignored_;
  std::map<std::string, std::string> ignored_from_;
  bool controller_known_ = false;  // in move_group's controller_list (constant after construction)
  bool closing_ = false;
  bool began_ = false;

  ros::Publisher cancel_pub_, controller_cancel_pub_;
  std::thread probe_thread_;
  // Last, so that they end first: ending one waits for its callback under way.
  std::vector<ros::Subscriber> subscribers_;
};

#endif
