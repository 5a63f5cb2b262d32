// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "runtime/managed_controllers.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <controller_manager_msgs/ListControllers.h>
#include <ros/names.h>
#include <ros/node_handle.h>
#include <ros/service_client.h>

namespace cellwork
{
namespace
{
const char kPlugin[] = "moveit_ros_control_interface/MoveItControllerManager";

// The fallback stands for every failure alike: parameter unset, no answer in time, or a value that
// is not a string.
std::string stringParam(const std::string& name, const std::string& fallback, const ros::WallDuration& within)
{
  XmlRpc::XmlRpcValue value;
  if (!getParamWithin(name, &value, within) || value.getType() != XmlRpc::XmlRpcValue::TypeString)
    return fallback;
  return static_cast<std::string>(value);
}

bool endsWith(const std::string& text, const std::string& end)
{
  // The size test must come first, because the unsigned subtraction would wrap for a text shorter
  // than `end`.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
}  // namespace

bool findManagedController(const std::string& move_group, const std::vector<std::string>& joints,
                           TrajectoryController* controller, std::string* why, const ros::WallDuration& within)
{
  // `within` applies to each call separately, so the two parameters and the service together can
  // take about three times as long.
  if (stringParam(move_group + "/moveit_controller_manager", "", within) != kPlugin)
    return false;
  std::string ns = stringParam(move_group + "/ros_control_namespace", "/", within);
  // The names below are built by plain concatenation and need the slash: "/cell" becomes "/cell/",
  // and an empty namespace becomes "/". Testing empty() first keeps back() valid.
  if (ns.empty() || ns.back() != '/')
    ns += "/";
  const std::string service = ros::names::resolve(ns + "controller_manager/list_controllers");
  // A service call has no time limit of its own: it runs on a thread of its
  // own, which a manager that never answers leaves blocked until ROS shuts down.
  ros::NodeHandle node_handle;
  ros::ServiceClient client = node_handle.serviceClient<controller_manager_msgs::ListControllers>(service);
  // Message and promise are shared with the thread, which can outlive this function after a
  // timeout and must not touch its locals.
  auto listing = std::make_shared<controller_manager_msgs::ListControllers>();
  auto answered = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = answered->get_future();
  // Detached because a join would wait for the very call that may never return.
  std::thread([client, listing, answered]() mutable { answered->set_value(client.call(*listing)); }).detach();
  // get() is reached only when the future is ready, so it cannot block. The response is read only
  // after that, when the thread has finished writing it.
  if (answer.wait_for(std::chrono::duration<double>(within.toSec())) != std::future_status::ready || !answer.get())
  {
    *why = "the controller manager's " + service + " did not answer within " + std::to_string(within.toSec()) + " s";
    return false;
  }
  for (const controller_manager_msgs::ControllerState& state : listing->response.controller)
  {
    // The leading slash makes the whole class name match:
    // "effort_controllers/JointTrajectoryController" passes, "x/MyJointTrajectoryController" does
    // not.
    if (state.state != "running" || !endsWith(state.type, "/JointTrajectoryController"))
      continue;
    std::vector<std::string> claimed;
    // Claims are listed per hardware interface; they are pooled, so joints claimed through
    // different interfaces count together.
    for (const controller_manager_msgs::HardwareInterfaceResources& resources : state.claimed_resources)
      claimed.insert(claimed.end(), resources.resources.begin(), resources.resources.end());
    // Extra claimed joints do no harm, and an empty group matches nothing.
    const bool covers = !joints.empty() && std::all_of(joints.begin(), joints.end(), [&claimed](const std::string& j) {
      return std::find(claimed.begin(), claimed.end(), j) != claimed.end();
    });
    if (!covers)
      continue;
    controller->name = state.name;
    controller->action = ros::names::resolve(ns + state.name + "/follow_joint_trajectory");
    controller->state = ros::names::resolve(ns + state.name + "/state");
    return true;
  }
  *why = "no running JointTrajectoryController of " + service + " drives the group's joints";
  return false;
}
}  // namespace cellwork
