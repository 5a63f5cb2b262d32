// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "planning_interface/move_group_interface.h"

#include <mutex>
#include <stdexcept>

#include <actionlib/client/simple_action_client.h>
#include <ros/master.h>
#include <ros/ros.h>
#include <ros/xmlrpc_manager.h>

#include <cellwork/GetCurrentPose.h>
#include <cellwork/GetGroupInfo.h>
#include <cellwork/MoveToPoseAction.h>
#include <cellwork/PlanToPose.h>

#include "planning_interface/server_wait.h"

namespace moveit
{
namespace planning_interface
{
namespace
{
// Logger name that the waits, errors and the connection notice below share, so one logger setting
// covers the whole client.
constexpr char kLogger[] = "move_group_interface";
constexpr char kActionName[] = "move_group";
// How often a blocked call looks at ros::ok() and the server connection.
const ros::Duration kCheckPeriod(0.05);
// How long a motion waits for the action connection of a server that was up.
const ros::WallDuration kActionConnectLimit(5.0);
}  // namespace

// Holds the ROS clients and the state behind MoveGroupInterface. The constructor connects and
// reads the group's data, setPoseTarget() stores a goal, plan() sends it to a service, and move()
// and execute() each build an action goal that run() sends and outcome() waits for. stop() is the
// one method written to run alongside a blocked motion; it shares only the goal flag, under
// goal_mutex_.
class MoveGroupInterface::Impl
{
public:
  Impl(const std::string& group, const ros::WallDuration& wait) : group_(group)
  {
    // The last argument gives the action client its own spinning thread, so results arrive while
    // the caller blocks in outcome() without spinning.
    action_.reset(new actionlib::SimpleActionClient<cellwork::MoveToPoseAction>(nh_, kActionName, true));
    plan_client_ = nh_.serviceClient<cellwork::PlanToPose>("plan_pose");
    info_client_ = nh_.serviceClient<cellwork::GetGroupInfo>("get_group_info");
    pose_client_ = nh_.serviceClient<cellwork::GetCurrentPose>("get_current_pose");

    // One deadline covers all the waits together: with a limit of 10 s, of which the action takes
    // 4 s, the three services have 6 s left. A zero limit stays zero and means no deadline.
    const ros::WallTime deadline = detail::deadlineAfter(wait);
    // The chain stops at the first wait that returns false, which happens when ROS shuts down, and
    // connected_ then stays false. A passed deadline throws out of the constructor instead.
    // fetchGroupInfo() comes last because it calls a service that must be up.
    connected_ = detail::waitForServer(kLogger, actionServerName(), [this] { return actionAnnounced(); }, deadline) &&
                 waitForService(plan_client_, deadline) && waitForService(info_client_, deadline) &&
                 waitForService(pose_client_, deadline) && fetchGroupInfo();
  }

  std::string actionServerName() const
  {
    return "move_group action server '" + nh_.resolveName(kActionName) + "'";
  }

  // The action server is up once its status topic is advertised. The client's
  // own connection to it (a handshake of a few hundred milliseconds in roscpp)
  // then completes in the background, so that it overlaps whatever the caller
  // does before its first motion; that motion waits for it if need be.
  bool actionAnnounced() const
  {
    if (action_->isServerConnected())
      return true;
    const std::string status = nh_.resolveName(std::string(kActionName) + "/status");
    ros::master::V_TopicInfo topics;
    // A failed query of the master counts as not announced yet, so the polling wait simply asks
    // again.
    if (!ros::master::getTopics(topics))
      return false;
    for (const ros::master::TopicInfo& topic : topics)
      if (topic.name == status)
        return true;
    return false;
  }

  // The action needs the server to connect back to this node (for the goal
  // topic); the services need only this node to reach the server. Services
  // that answer while the action does not connect point at this node's
  // address as the server sees it.
  std::string unreachable()
  {
    // An empty text adds nothing to the wait's message. Without answering services there is no
    // ground to suspect this node's address.
    if (!info_client_.exists())
      return "";
    return "(its services answer, so the server may not be able to reach this node at " +
           ros::XMLRPCManager::instance()->getServerURI() + ": check ROS_IP / ROS_HOSTNAME)";
  }

  bool fetchGroupInfo()
  {
    cellwork::GetGroupInfo srv;
    srv.request.group = group_;
    if (!info_client_.call(srv))
    {
      // A call cut short by the shutdown is no server fault: false leaves the object unconnected,
      // while a failure with ROS still running throws.
      if (!ros::ok())
        return false;
      throw std::runtime_error("Service '" + info_client_.getService() + "' failed for group '" + group_ + "'");
    }
    if (srv.response.error_code.val == moveit_msgs::MoveItErrorCodes::INVALID_GROUP_NAME)
      throw std::runtime_error("Group '" + group_ + "' was not found.");
    planning_frame_ = srv.response.planning_frame;
    // Default link for setPoseTarget() and currentPose() when their caller names none.
    end_effector_link_ = srv.response.end_effector_link;
    joint_names_ = srv.response.joint_names;
    ROS_INFO_NAMED(kLogger, "Connected to move_group for group '%s' (planning frame '%s', end-effector link '%s')",
                   group_.c_str(), planning_frame_.c_str(), end_effector_link_.c_str());
    return true;
  }

  static bool waitForService(ros::ServiceClient& client, const ros::WallTime& deadline)
  {
    return detail::waitForServer(kLogger, "move_group service '" + client.getService() + "'",
                                 [&client] { return client.exists(); }, deadline);
  }

  // Guards each public call that needs the server. connected_ is set once, in the constructor, so
  // a server that goes away later is noticed by the service call or by run(), not here.
  bool usable(const char* what) const
  {
    if (connected_ && ros::ok())
      return true;
    ROS_ERROR_NAMED(kLogger, "%s: not connected to move_group", what);
    return false;
  }

  bool target(const char* what) const
  {
    if (has_target_)
      return true;
    ROS_ERROR_NAMED(kLogger, "%s: no pose target set", what);
    return false;
  }

  MoveItErrorCode plan(Plan& plan)
  {
    if (!usable("plan"))
      return MoveItErrorCode::FAILURE;
    if (!target("plan"))
      return MoveItErrorCode::INVALID_GOAL_CONSTRAINTS;
    cellwork::PlanToPose srv;
    srv.request.group = group_;
    srv.request.end_effector_link = target_link_;
    srv.request.pose = target_;
    if (!plan_client_.call(srv))
    {
      ROS_ERROR_NAMED(kLogger, "plan: service '%s' failed", plan_client_.getService().c_str());
      return MoveItErrorCode::FAILURE;
    }
    // The response is copied whatever its error code says, so the caller must check the returned
    // code before using the plan. When the service call itself fails, the plan keeps its old
    // content.
    plan.trajectory_.joint_trajectory = srv.response.trajectory;
    plan.planning_time_ = srv.response.planning_time;
    return srv.response.error_code;
  }

  // Sends the stored pose and no trajectory, so the result of an earlier plan() plays no part in
  // this motion.
  MoveItErrorCode move()
  {
    if (!usable("move"))
      return MoveItErrorCode::FAILURE;
    if (!target("move"))
      return MoveItErrorCode::INVALID_GOAL_CONSTRAINTS;
    cellwork::MoveToPoseGoal goal;
    goal.group = group_;
    goal.end_effector_link = target_link_;
    goal.pose = target_;
    return run(goal);
  }

  // Needs no pose target: the goal carries the trajectory and leaves pose and link at their
  // defaults. An empty trajectory is refused here, since such a goal would no longer be marked as
  // the execution of a plan.
  MoveItErrorCode execute(const Plan& plan)
  {
    if (!usable("execute"))
      return MoveItErrorCode::FAILURE;
    if (plan.trajectory_.joint_trajectory.points.empty())
    {
      ROS_ERROR_NAMED(kLogger, "execute: the plan has no trajectory");
      return MoveItErrorCode::INVALID_MOTION_PLAN;
    }
    cellwork::MoveToPoseGoal goal;
    goal.group = group_;
    goal.trajectory = plan.trajectory_.joint_trajectory;
    return run(goal);
  }

  MoveItErrorCode run(const cellwork::MoveToPoseGoal& goal)
  {
    // Normally connected long before; a server that went away fails the call.
    try
    {
      // The constructor may have returned on the topic announcement alone, so the client's own
      // connection is awaited here. A timeout becomes FAILURE rather than an exception, so move()
      // and execute() report it like other failed motions.
      if (!detail::waitForServer(kLogger, actionServerName(), [this] { return action_->isServerConnected(); },
                                 detail::deadlineAfter(kActionConnectLimit), [this] { return unreachable(); }))
        return MoveItErrorCode::FAILURE;
    }
    catch (const std::runtime_error& ex)
    {
      ROS_ERROR_NAMED(kLogger, "%s", ex.what());
      return MoveItErrorCode::FAILURE;
    }
    {
      // Sending the goal and setting the flag under one lock means stop() finds either no goal or
      // one it can cancel.
      std::lock_guard<std::mutex> lock(goal_mutex_);
      action_->sendGoal(goal);
      goal_sent_ = true;
    }
    // Waits without the mutex; holding it here would block stop() until the motion had ended by
    // itself.
    const MoveItErrorCode code = outcome();
    std::lock_guard<std::mutex> lock(goal_mutex_);
    goal_sent_ = false;
    return code;
  }

  MoveItErrorCode outcome()
  {
    // Waits in short slices because a single unlimited wait would notice neither a shutdown nor a
    // lost server.
    while (!action_->waitForResult(kCheckPeriod))
    {
      // A shutting-down ROS has already dropped the connection: that is no server fault.
      if (!ros::ok() || ros::isShuttingDown())
        return MoveItErrorCode::FAILURE;
      if (!action_->isServerConnected())
      {
        ROS_ERROR_NAMED(kLogger, "lost the connection to the move_group action server");
        return MoveItErrorCode::FAILURE;
      }
    }
    const auto result = action_->getResult();
    // Zero is the value of a default-constructed code, so it counts as no code given; the result
    // pointer is checked first because it may be null.
    if (result && result->error_code.val != 0)
      return result->error_code;
    // A goal the server never saw through (recalled, lost) has no result code of its own.
    const auto state = action_->getState();
    // A goal cancelled while running ends as PREEMPTED and one cancelled before it started as
    // RECALLED; both reach the caller as PREEMPTED. Any other end without a code is a FAILURE,
    // even a succeeded state.
    return state == actionlib::SimpleClientGoalState::PREEMPTED || state == actionlib::SimpleClientGoalState::RECALLED ?
               MoveItErrorCode::PREEMPTED :
               MoveItErrorCode::FAILURE;
  }

  // Only sends the cancel request and returns. The blocked move() or execute() returns once
  // outcome() sees the goal end, so a caller that needs the end of the motion waits for that call.
  void stop()
  {
    std::lock_guard<std::mutex> lock(goal_mutex_);
    if (goal_sent_)
      action_->cancelGoal();
  }

  geometry_msgs::PoseStamped currentPose(const std::string& link)
  {
    // Returned on each failure path, with its frame left empty as the sign of failure. w is set
    // because a default quaternion is all zeros, which is no rotation.
    geometry_msgs::PoseStamped identity;
    identity.pose.orientation.w = 1.0;
    if (!usable("getCurrentPose"))
      return identity;
    cellwork::GetCurrentPose srv;
    srv.request.group = group_;
    srv.request.link = link.empty() ? end_effector_link_ : link;
    if (!pose_client_.call(srv))
    {
      ROS_ERROR_NAMED(kLogger, "getCurrentPose: service '%s' failed", pose_client_.getService().c_str());
      return identity;
    }
    if (srv.response.error_code.val != moveit_msgs::MoveItErrorCodes::SUCCESS)
    {
      ROS_ERROR_NAMED(kLogger, "getCurrentPose: no pose of link '%s' (error %d)", srv.request.link.c_str(),
                      srv.response.error_code.val);
      return identity;
    }
    return srv.response.pose;
  }

  ros::NodeHandle nh_;
  std::string group_;
  std::string planning_frame_, end_effector_link_;
  std::vector<std::string> joint_names_;
  bool connected_ = false;

  // Set by a successful setPoseTarget() and not cleared by a motion, so later plan() and move()
  // calls reuse the target.
  bool has_target_ = false;
  geometry_msgs::Pose target_;
  std::string target_link_;

  std::unique_ptr<actionlib::SimpleActionClient<cellwork::MoveToPoseAction>> action_;
  // The goal of a running motion, which stop() may cancel from another thread.
  std::mutex goal_mutex_;
  // Read and written under goal_mutex_; true from sending a goal until outcome() has returned.
  bool goal_sent_ = false;
  ros::ServiceClient plan_client_, info_client_, pose_client_;
};

// The tf buffer keeps the signature of MoveIt's constructor and is not used.
MoveGroupInterface::MoveGroupInterface(const std::string& group, const std::shared_ptr<tf2_ros::Buffer>&,
                                       const ros::WallDuration& wait_for_servers)
  : impl_(new Impl(group, wait_for_servers))
{
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
MoveGroupInterface::~MoveGroupInterface() = default;

const std::string& MoveGroupInterface::getName() const
{
  return impl_->group_;
}

const std::string& MoveGroupInterface::getPlanningFrame() const
{
  return impl_->planning_frame_;
}

const std::string& MoveGroupInterface::getEndEffectorLink() const
{
  return impl_->end_effector_link_;
}

const std::vector<std::string>& MoveGroupInterface::getActiveJoints() const
{
  return impl_->joint_names_;
}

// Nothing to send: neither the plan request nor the action goal is given a start state.
void MoveGroupInterface::setStartStateToCurrentState()
{
}

bool MoveGroupInterface::setPoseTarget(const geometry_msgs::Pose& target, const std::string& end_effector_link)
{
  // The default link is resolved now, not at planning time. It is empty if the connection was
  // never made, and the refusal below then keeps any earlier target.
  const std::string& link = end_effector_link.empty() ? impl_->end_effector_link_ : end_effector_link;
  if (link.empty())
  {
    ROS_ERROR_NAMED(kLogger, "setPoseTarget: no end-effector link to set a pose target for");
    return false;
  }
  impl_->target_ = target;
  impl_->target_link_ = link;
  impl_->has_target_ = true;
  return true;
}

MoveItErrorCode MoveGroupInterface::plan(Plan& plan)
{
  return impl_->plan(plan);
}

MoveItErrorCode MoveGroupInterface::move()
{
  return impl_->move();
}

MoveItErrorCode MoveGroupInterface::execute(const Plan& plan)
{
  return impl_->execute(plan);
}

void MoveGroupInterface::stop()
{
  impl_->stop();
}

geometry_msgs::PoseStamped MoveGroupInterface::getCurrentPose(const std::string& end_effector_link)
{
  return impl_->currentPose(end_effector_link);
}

}  // namespace planning_interface
}  // namespace moveit
