// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "move_to_pose.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <ros/ros.h>

#include "runtime/motion_guard.h"
#include "runtime/motion_watch.h"

// move() on a thread of its own, so that the program's thread can watch the
// motion, stop it, and give up on a call that would not return: MoveIt's
// move() waits for its result without a limit. A call given up on ends when
// ROS shuts down, which the destructor then brings about.
class MotionCall
{
public:
  MotionCall(const std::function<cellwork::MoveItErrorCode()>& call, const std::function<void()>& returned)
    : thread_([this, call, returned] {
      try
      {
        code_ = call();
      }
      catch (...)
      {
        error_ = std::current_exception();
      }
      done_ = true;
      returned();
    })
  {
  }

  ~MotionCall()
  {
    if (!done_)
      ros::shutdown();
    thread_.join();
  }

  // Whether the call has returned (or thrown).
  bool returned() const
  {
    return done_;
  }

  // Once returned: what the call returned; rethrows what it threw.
  cellwork::MoveItErrorCode code() const
  {
    if (error_)
      std::rethrow_exception(error_);
    return code_;
  }

private:
  cellwork::MoveItErrorCode code_;
  std::exception_ptr error_;
  std::atomic<bool> done_{ false };
  std::thread thread_;  // last: it starts once the members above exist
};

MotionObjects::MotionObjects() = default;
MotionObjects::~MotionObjects() = default;

namespace
{
using moveit::planning_interface::MoveGroupInterface;
using moveit_msgs::MoveItErrorCodes;
using Ending = MotionWatch::Ending;

const ros::WallDuration kPoll(0.01);
// How long the watch's links may take to stand after the pause.
const double kConnectWithin = 2.0;
// The plan's answer may come this long after the planning time (a busy server).
const double kPlanMargin = 10.0;
#ifndef CELLWORK_WITH_MOVEIT
// The planning time the stand-in's answer is waited for: MoveIt's default. Its
// server plans within its inverse kinematics timeout, a fraction of that.
const double kStandInPlanningTime = 5.0;
#endif
// How long the pause waits for the arm's first complete state.
const double kStateWithin = 1.0;
// The longest the teardown may take once the program's outcome is logged.
const std::chrono::seconds kEndBound(5);
// The server and the arm's state, as the motion program sees them.
const char kAction[] = "move_group";
const char kJointStates[] = "joint_states";

// Interrupted, or ROS on its way down: ros::ok() turns false only at the end of
// roscpp's shutdown, after the connections are gone.
bool stopping(const MotionGuard& guard)
{
  return guard.interrupted() || !ros::ok() || ros::isShuttingDown();
}

// The pause follows ROS time (and so a simulated clock) but ends at once on an
// interrupt, so that Ctrl-C is not held up by it; false then. A simulated
// clock that reads zero (not started yet, or reset) is waited for: as
// ros::Duration::sleep does, the pause then counts from the clock's first time.
// `meanwhile` runs once the pause has begun, so that its time is the pause's.
bool pause(const ros::Duration& length, const MotionGuard& guard, const std::function<void()>& meanwhile)
{
  ros::Time start = ros::Time::now();
  while (!stopping(guard) && start.isZero())
  {
    kPoll.sleep();
    start = ros::Time::now();
  }
  meanwhile();
  const ros::Time end = start + length;
  while (!stopping(guard) && ros::Time::now() < end)
    kPoll.sleep();
  return !stopping(guard);
}

// The pause before the motion: 3 s. The node tests shorten it through
// CELLWORK_TEST_PAUSE (seconds, at most 3), which a Warn line shows on every
// run it is set in; an unset or empty variable leaves it as it is, and a value
// that is no such number is refused with a Warn line.
ros::Duration pauseLength()
{
  const double standard = 3.0;
  const char* text = std::getenv("CELLWORK_TEST_PAUSE");
  if (text == nullptr || *text == '\0')
    return ros::Duration(standard);
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !(seconds >= 0.0 && seconds <= standard))
  {
    ROS_WARN("CELLWORK_TEST_PAUSE=%s is not a pause of 0 to 3 s: pausing %.1f s", text, standard);
    return ros::Duration(standard);
  }
  ROS_WARN("CELLWORK_TEST_PAUSE=%s: pausing %.3g s instead of %.1f s (a test setting)", text, seconds, standard);
  return ros::Duration(seconds);
}

// MoveIt's planning time is 5 s. The node tests shorten it for the cases that
// only need planning under way (a planner that takes the whole time) through
// CELLWORK_TEST_PLANNING_TIME (seconds, over 0 and at most 5), which a Warn line
// shows on every run it is set in; unset or empty leaves it as it is. The
// stand-in's planning is bounded by its server's own limits: there it is ignored.
void applyTestPlanningTime(MoveGroupInterface& move_group)
{
  const char* text = std::getenv("CELLWORK_TEST_PLANNING_TIME");
  if (text == nullptr || *text == '\0')
    return;
#ifdef CELLWORK_WITH_MOVEIT
  const double standard = 5.0;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !(seconds > 0.0 && seconds <= standard))
  {
    ROS_WARN("CELLWORK_TEST_PLANNING_TIME=%s is not a planning time over 0 and up to 5 s: planning for up to %.1f s",
             text, standard);
    return;
  }
  ROS_WARN("CELLWORK_TEST_PLANNING_TIME=%s: planning for up to %.3g s instead of %.1f s (a test setting)", text,
           seconds, standard);
  move_group.setPlanningTime(seconds);
#else
  (void)move_group;
  ROS_WARN("CELLWORK_TEST_PLANNING_TIME=%s: ignored, the simulated cell's planning keeps its server's limits", text);
#endif
}

MotionResult interrupted()
{
  MotionResult result;
  result.code = cellwork::MoveItErrorCode(MoveItErrorCodes::PREEMPTED);
  return result;
}

// plan() waits for the server's answer without a limit: a server stopped, or
// cut off from the program, while it plans would hold the program without a
// word. The answer is waited for the planning time and a margin for a busy
// server (an interrupt ends the wait at once: the shutdown ends the call).
// Then the program gives up, with an Error line, and shuts ROS down, which
// ends the call; nothing has moved. False then.
bool planWithinBound(MoveGroupInterface& move_group, MoveGroupInterface::Plan& plan, const std::string& server,
                     cellwork::MoveItErrorCode& code)
{
#ifdef CELLWORK_WITH_MOVEIT
  const double planning_time = move_group.getPlanningTime();
#else
  const double planning_time = kStandInPlanningTime;
#endif
  const double limit = planning_time + kPlanMargin;
  MotionCall call([&move_group, &plan] { return move_group.plan(plan); }, [] {});
  const ros::WallTime last = ros::WallTime::now() + ros::WallDuration(limit);
  while (!call.returned() && ros::WallTime::now() < last)
    kPoll.sleep();
  if (call.returned())
  {
    code = call.code();
    return true;
  }
  ROS_ERROR("The %s has not answered the plan after %.1f s (planning time %.1f s): giving up; the arm has not moved",
            server.c_str(), limit, planning_time);
  // The call's end (MotionCall's) waits on the shutdown: bounded like the program's own end.
  boundTheEnd(1);
  return false;
}

double plannedDuration(const MoveGroupInterface::Plan& plan)
{
  const auto& points = plan.trajectory_.joint_trajectory.points;
  return points.empty() ? 0.0 : points.back().time_from_start.toSec();
}

// The names of MoveIt's error codes (moveit_msgs/MoveItErrorCodes).
const char* codeName(int code)
{
  switch (code)
  {
    case MoveItErrorCodes::SUCCESS:
      return "SUCCESS";
    case MoveItErrorCodes::FAILURE:
      return "FAILURE";
    case MoveItErrorCodes::PLANNING_FAILED:
      return "PLANNING_FAILED";
    case MoveItErrorCodes::INVALID_MOTION_PLAN:
      return "INVALID_MOTION_PLAN";
    case MoveItErrorCodes::CONTROL_FAILED:
      return "CONTROL_FAILED";
    case MoveItErrorCodes::TIMED_OUT:
      return "TIMED_OUT";
    case MoveItErrorCodes::PREEMPTED:
      return "PREEMPTED";
    case MoveItErrorCodes::INVALID_GROUP_NAME:
      return "INVALID_GROUP_NAME";
    case MoveItErrorCodes::INVALID_GOAL_CONSTRAINTS:
      return "INVALID_GOAL_CONSTRAINTS";
    case MoveItErrorCodes::INVALID_ROBOT_STATE:
      return "INVALID_ROBOT_STATE";
    case MoveItErrorCodes::INVALID_LINK_NAME:
      return "INVALID_LINK_NAME";
    case MoveItErrorCodes::FRAME_TRANSFORM_FAILURE:
      return "FRAME_TRANSFORM_FAILURE";
    case MoveItErrorCodes::NO_IK_SOLUTION:
      return "NO_IK_SOLUTION";
#ifdef CELLWORK_WITH_MOVEIT
    // MoveIt's codes that the stand-in never gives.
    case MoveItErrorCodes::MOTION_PLAN_INVALIDATED_BY_ENVIRONMENT_CHANGE:
      return "MOTION_PLAN_INVALIDATED_BY_ENVIRONMENT_CHANGE";
    case MoveItErrorCodes::UNABLE_TO_AQUIRE_SENSOR_DATA:
      return "UNABLE_TO_AQUIRE_SENSOR_DATA";
    case MoveItErrorCodes::START_STATE_IN_COLLISION:
      return "START_STATE_IN_COLLISION";
    case MoveItErrorCodes::GOAL_IN_COLLISION:
      return "GOAL_IN_COLLISION";
#endif
    default:
      return "an unknown code";
  }
}

// Goes on stopping until the core confirms the stop or gives up on it; false
// after an Error line that says what could not be confirmed.
bool confirmedStop(MotionWatch& watch)
{
  switch (watch.waitForStop())
  {
    case MotionWatch::Outcome::server_ended:
      ROS_INFO("The arm has stopped: the server ended the motion");
      return true;
    case MotionWatch::Outcome::none:
    case MotionWatch::Outcome::unconfirmed:
      break;
  }
  ROS_ERROR("The arm's stop is not confirmed %.1f s after the stop was sent: %s", watch.sinceStop(),
            watch.unconfirmed().c_str());
  return false;
}

// Runs move() and waits for it under the watch's rules; whatever ends the
// wait but a confirmed ending stops the arm. One row per ending: its error
// code and its line.
MotionResult runMotion(MotionObjects& objects, const MotionGuard& guard, MotionWatch& watch)
{
  MoveGroupInterface& move_group = *objects.move_group;
  watch.begin(plannedDuration(*objects.my_plan), [&move_group] { move_group.stop(); });
  objects.motion.reset(new MotionCall([&move_group] { return move_group.move(); }, [&watch] { watch.callReturned(); }));

  MotionResult result;
  const Ending why = watch.waitForEnding([&guard] { return guard.interrupted(); });
  const double waited = watch.waited();
  const std::string controller = watch.controllerName();
  const auto returned_code = [&objects] { return objects.motion->code(); };

  switch (why)
  {
    case Ending::none:
    case Ending::returned:
      result.code = returned_code();
      if (watch.controllerFailed())
      {
        ROS_ERROR("The %s %s, after waiting %.1f s for the motion: error code %d (%s)", controller.c_str(),
                  watch.controllerFailure().c_str(), waited, result.code.val, codeName(result.code.val));
        result.abandoned = true;
      }
      else if (result.code == MoveItErrorCodes::PREEMPTED ||
               (result.code != MoveItErrorCodes::SUCCESS && watch.goalPreempted()))
        ROS_WARN("The motion was preempted by another client or cancelled: error code %d (%s), \"%s\"",
                 result.code.val, codeName(result.code.val), watch.goalText().c_str());
      watch.reportIgnored();
      return result;
    case Ending::returned_running:
      result.code = returned_code();
      ROS_ERROR("move() returned error code %d (%s) while the motion goes on (%s): stopping the arm", result.code.val,
                codeName(result.code.val), watch.stillRunning().c_str());
      result.code = MoveItErrorCodes::FAILURE;
      result.abandoned = true;
      break;
    case Ending::interrupted:
      ROS_WARN("Interrupted during the motion: stopping the arm");
      result.code = MoveItErrorCodes::PREEMPTED;
      break;
    case Ending::server_lost:
      ROS_ERROR("No word from the %s for %.1f s, after waiting %.1f s for the motion: stopping the arm",
                watch.serverName().c_str(), MotionWatch::silence(), waited);
      result.code = MoveItErrorCodes::FAILURE;
      result.abandoned = true;
      break;
    case Ending::overdue:
      ROS_ERROR("The %s has not ended the motion after waiting %.1f s (planned: %.1f s): stopping the arm",
                watch.serverName().c_str(), waited, watch.expectedDuration());
      result.code = MoveItErrorCodes::TIMED_OUT;
      result.abandoned = true;
      break;
    case Ending::too_long:
      ROS_ERROR("The trajectory the %s executes lasts %.1f s, longer than the longest motion allowed (%.0f s): "
                "stopping the arm",
                watch.serverName().c_str(), watch.expectedDuration(), MotionWatch::longestMotion());
      result.code = MoveItErrorCodes::INVALID_MOTION_PLAN;
      result.abandoned = true;
      break;
    case Ending::controller_failed:
      // move() reports the controller's failure shortly after it: its code names it. The cancels go on meanwhile.
      result.code = watch.waitForReturn(MotionWatch::codeWithin()) ?
                        returned_code() :
                        cellwork::MoveItErrorCode(MoveItErrorCodes::CONTROL_FAILED);
      ROS_ERROR("The %s %s, after waiting %.1f s for the motion: error code %d (%s); stopping the arm",
                controller.c_str(), watch.controllerFailure().c_str(), waited, result.code.val,
                codeName(result.code.val));
      result.abandoned = true;
      break;
    case Ending::controller_lost:
      result.code = MoveItErrorCodes::CONTROL_FAILED;
      ROS_ERROR("No state from the %s for %.1f s and its node does not answer, after waiting %.1f s for the motion: "
                "error code %d (%s); stopping the arm",
                controller.c_str(), MotionWatch::controllerSilence(), waited, result.code.val,
                codeName(result.code.val));
      result.abandoned = true;
      break;
  }
  result.unconfirmed = !confirmedStop(watch);
  watch.reportIgnored();
  return result;
}
}  // namespace

geometry_msgs::Pose makeAnotherPose()
{
  geometry_msgs::Pose another_pose;
  another_pose.orientation.w = 1.0;
  another_pose.position.x = 0.4;
  another_pose.position.y = -0.4;
  another_pose.position.z = 0.9;
  return another_pose;
}

MotionResult move_to_pose(const geometry_msgs::Pose& target, MotionObjects& objects)
{
  static const std::string PLANNING_GROUP = "panda_arm";

  // From here on an interrupt cannot leave the arm moving; when the guard ends
  // after one, ROS is shut down.
  MotionGuard guard;
  // The master's shutdown request (a node-name clash) is the guard's from here
  // on, as a signal is; taking it waits for roscpp's XML-RPC thread.
  guard.takeMasterRequests();
  objects.move_group.reset(
      new MoveGroupInterface(PLANNING_GROUP, std::shared_ptr<tf2_ros::Buffer>(), ros::WallDuration()));
  if (stopping(guard))
    return interrupted();

  objects.planning_scene_interface = cellwork::makePlanningSceneInterface();
  // What needs only to be done before the motion is done in the pause: the
  // arm's state and the watch's subscriptions.
  const auto prepare = [&guard, &objects] {
    // An interrupt waits while roscpp registers these subscriptions with the
    // master: once it shuts down it does not complete a registration under
    // way, which would stay at the master after the node has gone.
    const bool held = guard.beginMotion();
    // Interrupted meanwhile: nothing more to prepare. On a node shutting down
    // the subscriptions never connect, and MoveIt's wait for the arm's state
    // would hold the end for its second.
    if (!held && stopping(guard))
      return;
    // The arm's state from now on, so that the pose after the motion is the
    // latest of a subscription held all along, not one begun afterwards.
    objects.move_group->startStateMonitor(kStateWithin);
    objects.watch.reset(new MotionWatch(kAction, kJointStates, objects.move_group->getActiveJoints()));
    if (held)
      guard.endMotion();
  };
  if (!pause(pauseLength(), guard, prepare))
  {
    boundTheEnd(0);
    return interrupted();
  }

  // The watch's links, opened in the pause, stand before anything moves.
  objects.watch->waitConnected(kConnectWithin, [&guard] { return !stopping(guard); });
  if (stopping(guard))
  {
    boundTheEnd(0);
    return interrupted();
  }
  // Its owners are read before the plan too, in case the master is slow to answer later.
  objects.watch->readOwnersAhead();

  MoveGroupInterface& move_group = *objects.move_group;
  applyTestPlanningTime(move_group);
  move_group.setStartStateToCurrentState();
  move_group.setPoseTarget(target, "");
  objects.my_plan.reset(new MoveGroupInterface::Plan());
  cellwork::MoveItErrorCode plan_code;
  if (!planWithinBound(move_group, *objects.my_plan, objects.watch->serverName(), plan_code))
  {
    MotionResult result;
    result.code = cellwork::MoveItErrorCode(MoveItErrorCodes::FAILURE);
    result.unanswered = true;
    return result;
  }
  const bool success = (plan_code.val == MoveItErrorCodes::SUCCESS);
  ROS_INFO("Visualizing plan %s", success ? "" : "FAILED");
  if (!guard.beginMotion())
    return interrupted();

  MotionResult result = runMotion(objects, guard, *objects.watch);
  objects.watch->finish();
  result.success = success;
  guard.endMotion();
  // The guard's end shuts ROS down after an interrupt, which asks the master:
  // bounded like the program's own end.
  if (guard.interrupted())
    boundTheEnd(result.abandoned || result.unconfirmed ? 1 : 0);
  return result;
}

int boundTheEnd(int status)
{
  std::thread([status] {
    std::this_thread::sleep_for(kEndBound);
    ROS_ERROR("The program has not ended %.1f s after its last line: its teardown waits on a peer; exiting with status "
              "%d",
              std::chrono::duration<double>(kEndBound).count(), status);
    std::fflush(nullptr);
    std::_Exit(status);
  }).detach();
  return status;
}

int motionFailureStatus(const std::exception& ex)
{
  if (!ros::ok())
    return 0;
  ROS_ERROR("Motion command failed: %s", ex.what());
  return 1;
}
