// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "move_to_pose.h"

#include <atomic>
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
class motioncall
{
public:
  explicit motioncall(const std::function<cellwork::MoveItErrorCode()>& call)
    : thread_([this, call] {
      try
      {
        code_ = call();
      }
      catch (...)
      {
        error_ = std::current_exception();
      }
      done_ = true;
    })
  {
  }

  ~motioncall()
  {
    if (!done_)
      ros::shutdown();
    thread_.join();
  }

  bool done() const
  {
    return done_;
  }

  // Once done: what the call returned; rethrows what it threw.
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

motionobjects::motionobjects() = default;
motionobjects::~motionobjects() = default;

namespace
{
using moveit::planning_interface::MoveGroupInterface;

const ros::WallDuration kPoll(0.01);
// The server and the arm's state, as the motion program sees them.
const char kAction[] = "move_group";
const char kJointStates[] = "joint_states";
// actionlib servers publish their status every 0.2 s: one silent this long is hung or gone.
const ros::WallDuration kSilence(0.8);
// The deadline of a motion: the planned duration, scaled beyond what MoveIt's
// execution monitor allows (1.2 and 0.5 s), plus the time move() takes to
// plan again and start the execution (doc/motion_supervision.md).
const double kDurationScale = 1.5;
const double kStartMargin = 10.0;
// A stop is sent again at this period until it is confirmed: MoveIt's stop()
// ends only an execution under way, not one that starts just after it.
const ros::WallDuration kStopAgain(0.1);
const ros::WallDuration kConfirmWithin(1.0);
// The arm stands still when its joint states have not changed for this long.
const ros::WallDuration kStillFor(0.25);

// Interrupted, or ROS on its way down: ros::ok() turns false only at the end of
// roscpp's shutdown, after the connections are gone.
bool stopping(const motionguard& guard)
{
  return guard.interrupted() || !ros::ok() || ros::isShuttingDown();
}

// The pause follows ROS time (and so a simulated clock) but ends at once on an
// interrupt, so that Ctrl-C is not held up by it; false then. A simulated
// clock that reads zero (not started yet, or reset) is waited for: as
// ros::Duration::sleep does, the pause then counts from the clock's first time.
// `meanwhile` runs once the pause has begun, so that its time is the pause's.
bool pause(const ros::Duration& length, const motionguard& guard, const std::function<void()>& meanwhile)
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

motionresult interrupted()
{
  motionresult result;
  result.code = cellwork::MoveItErrorCode(moveit_msgs::MoveItErrorCodes::PREEMPTED);
  return result;
}

double plannedduration(const MoveGroupInterface::Plan& plan)
{
  const auto& points = plan.trajectory_.joint_trajectory.points;
  return points.empty() ? 0.0 : points.back().time_from_start.toSec();
}

// The names of MoveIt's error codes (moveit_msgs/MoveItErrorCodes).
const char* codename(int code)
{
  switch (code)
  {
    case 1:
      return "SUCCESS";
    case 99999:
      return "FAILURE";
    case -1:
      return "PLANNING_FAILED";
    case -2:
      return "INVALID_MOTION_PLAN";
    case -3:
      return "MOTION_PLAN_INVALIDATED_BY_ENVIRONMENT_CHANGE";
    case -4:
      return "CONTROL_FAILED";
    case -5:
      return "UNABLE_TO_AQUIRE_SENSOR_DATA";
    case -6:
      return "TIMED_OUT";
    case -7:
      return "PREEMPTED";
    case -10:
      return "START_STATE_IN_COLLISION";
    case -12:
      return "GOAL_IN_COLLISION";
    case -15:
      return "INVALID_GROUP_NAME";
    case -16:
      return "INVALID_GOAL_CONSTRAINTS";
    case -17:
      return "INVALID_ROBOT_STATE";
    case -18:
      return "INVALID_LINK_NAME";
    case -21:
      return "FRAME_TRANSFORM_FAILURE";
    case -31:
      return "NO_IK_SOLUTION";
    default:
      return "an unknown code";
  }
}

// How the wait for a motion ended.
enum class ending
{
  returned,     // move() returned
  interrupted,  // the guard holds an interrupt
  lost,         // the server went silent
  overdue       // past the deadline
};

ending waitformotion(const motioncall& call, const motionguard& guard, const motionwatch& watch,
                     const ros::WallTime& deadline)
{
  for (;;)
  {
    if (call.done())
      return ending::returned;
    if (guard.interrupted())
      return ending::interrupted;
    if (watch.serverlost(kSilence))
      return ending::lost;
    if (ros::WallTime::now() >= deadline)
      return ending::overdue;
    kPoll.sleep();
  }
}

// Whether a move() that failed did so because its server went away (the
// stand-in client gives up on a lost connection): then the server says
// nothing after the call returned.
bool lostbeforereturn(const motionwatch& watch, const ros::WallTime& returned)
{
  while (!ros::isShuttingDown() && !watch.heardafter(returned))
  {
    if (watch.serverlost(kSilence))
      return true;
    kPoll.sleep();
  }
  return false;
}

enum class stopped
{
  goalended,  // the server ended the goal
  still,      // the joint states stand still, and the server cannot tell (gone, or the goal unknown to it)
  unconfirmed
};

stopped stoparm(MoveGroupInterface& move_group, motionwatch& watch)
{
  const ros::WallTime first = ros::WallTime::now();
  ros::WallTime last;
  for (ros::WallTime now = first; now - first < kConfirmWithin; now = ros::WallTime::now())
  {
    if (last.isZero() || now - last >= kStopAgain)
    {
      move_group.stop();
      watch.cancelgoal();
      last = now;
    }
    if (watch.goalended())
      return stopped::goalended;
    if (watch.armstill(first, kStillFor) && (watch.serverlost(kSilence) || !watch.goalactive()))
      return stopped::still;
    kPoll.sleep();
  }
  return stopped::unconfirmed;
}

// Stops the arm and says whether that is confirmed; false after an Error line.
bool confirmedstop(MoveGroupInterface& move_group, motionwatch& watch)
{
  switch (stoparm(move_group, watch))
  {
    case stopped::goalended:
      ROS_INFO("The arm has stopped: the server ended the motion");
      return true;
    case stopped::still:
      ROS_INFO("The arm has stopped: its joint states stand still");
      return true;
    case stopped::unconfirmed:
      break;
  }
  ROS_ERROR("The arm's stop is not confirmed: within %.1f s the %s did not end the motion and the joint states "
            "did not stand still",
            kConfirmWithin.toSec(), watch.servername().c_str());
  return false;
}

// Runs move() and waits for it, within a deadline and while the server is
// heard from. An interrupt, a silent server or the deadline stops the arm.
motionresult runmotion(motionobjects& objects, const motionguard& guard, motionwatch& watch)
{
  MoveGroupInterface& move_group = *objects.move_group;
  const double planned = plannedduration(*objects.my_plan);
  const ros::WallDuration allowed(kStartMargin + kDurationScale * planned);
  watch.start();
  const ros::WallTime started = ros::WallTime::now();
  objects.motion.reset(new motioncall([&move_group] { return move_group.move(); }));

  motionresult result;
  ending why = waitformotion(*objects.motion, guard, watch, started + allowed);
  if (why == ending::returned)
  {
    result.code = objects.motion->code();
    if (result.code != moveit_msgs::MoveItErrorCodes::SUCCESS && lostbeforereturn(watch, ros::WallTime::now()))
      why = ending::lost;
  }
  const double waited = (ros::WallTime::now() - started).toSec();

  switch (why)
  {
    case ending::returned:
      if (result.code == moveit_msgs::MoveItErrorCodes::PREEMPTED ||
          (result.code != moveit_msgs::MoveItErrorCodes::SUCCESS && watch.goalpreempted()))
        ROS_WARN("The motion was preempted by another client or cancelled: error code %d (%s), \"%s\"",
                 result.code.val, codename(result.code.val), watch.goaltext().c_str());
      return result;
    case ending::interrupted:
      ROS_WARN("Interrupted during the motion: stopping the arm");
      result.code = moveit_msgs::MoveItErrorCodes::PREEMPTED;
      break;
    case ending::lost:
      ROS_ERROR("No word from the %s for %.1f s, after waiting %.1f s for the motion: stopping the arm",
                watch.servername().c_str(), kSilence.toSec(), waited);
      result.code = moveit_msgs::MoveItErrorCodes::FAILURE;
      result.abandoned = true;
      break;
    case ending::overdue:
      ROS_ERROR("The %s has not ended the motion after waiting %.1f s (planned: %.1f s): stopping the arm",
                watch.servername().c_str(), waited, planned);
      result.code = moveit_msgs::MoveItErrorCodes::TIMED_OUT;
      result.abandoned = true;
      break;
  }
  result.unconfirmed = !confirmedstop(move_group, watch);
  return result;
}
}  // namespace

geometry_msgs::Pose make_another_pose()
{
  geometry_msgs::Pose another_pose;
  another_pose.orientation.w = 1.0;
  another_pose.position.x = 0.4;
  another_pose.position.y = -0.4;
  another_pose.position.z = 0.9;
  return another_pose;
}

motionresult move_to_pose(const geometry_msgs::Pose& target, motionobjects& objects)
{
  static const std::string PLANNING_GROUP = "panda_arm";

  // From here on an interrupt cannot leave the arm moving; when the guard ends
  // after one, ROS is shut down.
  motionguard guard;
  objects.move_group.reset(
      new MoveGroupInterface(PLANNING_GROUP, std::shared_ptr<tf2_ros::Buffer>(), ros::WallDuration()));
  if (stopping(guard))
    return interrupted();

  objects.planning_scene_interface = cellwork::makePlanningSceneInterface();
  // What needs only to be done before the motion is done in the pause: the
  // guard's wait for roscpp's XML-RPC thread, the watch's subscriptions.
  std::unique_ptr<motionwatch> watch;
  const auto prepare = [&guard, &watch] {
    guard.takemasterrequests();
    watch.reset(new motionwatch(kAction, kJointStates));
  };
  if (!pause(ros::Duration(3.0), guard, prepare))
    return interrupted();

  MoveGroupInterface& move_group = *objects.move_group;
  move_group.setStartStateToCurrentState();
  move_group.setPoseTarget(target, "");
  objects.my_plan.reset(new MoveGroupInterface::Plan());
  const bool success = (move_group.plan(*objects.my_plan).val == moveit_msgs::MoveItErrorCodes::SUCCESS);
  ROS_INFO("Visualizing plan %s", success ? "" : "FAILED");
  if (!guard.beginmotion())
    return interrupted();

  motionresult result = runmotion(objects, guard, *watch);
  result.success = success;
  guard.endmotion();
  return result;
}

int motion_failure_status(const std::exception& ex)
{
  if (!ros::ok())
    return 0;
  ROS_ERROR("Motion command failed: %s", ex.what());
  return 1;
}
