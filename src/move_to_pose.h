// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_MOVE_TO_POSE_H
#define CELLWORK_MOVE_TO_POSE_H

#include <exception>
#include <memory>

#include <geometry_msgs/Pose.h>

#include "planning_interface/moveit_api.h"

class MotionCall;
class MotionWatch;

// The planning objects of one motion. The caller owns them, so they live until
// the caller's teardown; members go in reverse order: motion (the call of
// move(), waited for), its watch (which the call tells when it returns),
// my_plan, planning_scene_interface, move_group.
struct MotionObjects
{
  MotionObjects();
  ~MotionObjects();
  std::unique_ptr<moveit::planning_interface::MoveGroupInterface> move_group;
  std::unique_ptr<moveit::planning_interface::PlanningSceneInterface> planning_scene_interface;
  std::unique_ptr<moveit::planning_interface::MoveGroupInterface::Plan> my_plan;
  std::unique_ptr<MotionWatch> watch;
  std::unique_ptr<MotionCall> motion;
};

struct MotionResult
{
  bool success = false;  // planning returned SUCCESS
  cellwork::MoveItErrorCode code;  // what move() returned; PREEMPTED after an interrupt, FAILURE when given up on
  // The motion failed in a way an Error line named (its server went silent, it
  // ran past its deadline, its controller failed, move() returned while the
  // arm still moved) and was stopped where it still ran.
  bool abandoned = false;
  // A stop of the arm was not confirmed; an Error line said so.
  bool unconfirmed = false;
  // The server never answered the plan: an Error line said so, nothing moved,
  // and ROS is shut down.
  bool unanswered = false;
};

// The fixed goal of both motion programs: (0.4, -0.4, 0.9), identity orientation,
// in the planning interface's pose reference frame.
geometry_msgs::Pose makeAnotherPose();

// Connects to the "panda_arm" group (no time limit), pauses 3 s, plans to
// `target` with the default end-effector link, logs the planning result, then
// has move() plan and execute the motion whatever planning said, and waits for
// it within a deadline (doc/motion_supervision.md). Exceptions of the planning
// interface pass to the caller. After an interrupt (Ctrl-C, SIGTERM, the
// master's shutdown request) the remaining steps are skipped and the result is
// a failure; one during the motion stops the arm first (MotionGuard). ROS is
// shut down when this returns after an interrupt.
MotionResult move_to_pose(const geometry_msgs::Pose& target, MotionObjects& objects);

// Exit status of a program whose motion command threw: 1 after the Error line
// "Motion command failed: <what>", or 0 without a line when ROS is shutting
// down, since MoveIt ends its wait for move_group with an exception on Ctrl-C.
int motionFailureStatus(const std::exception& ex);

// From here on the program ends within 5 s with `status`: a teardown held up
// by a peer (a call of the planning interface or of roscpp that waits on a
// stopped node) is cut short after an Error line. Returns `status`.
int boundTheEnd(int status);

#endif
