// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_CELL_OWNERS_H
#define CELLWORK_CELL_OWNERS_H

#include <map>
#include <string>
#include <vector>

#include <ros/wall_timer.h>
#include <xmlrpcpp/XmlRpcValue.h>

// Who owns what in the cell, as the ROS master and the nodes themselves tell:
// ROS 1 lets any node publish on any topic, so a motion program takes the
// arm's truth only from the node that owns it.
namespace cellwork
{
// The trajectory controller that move_group's simple controller manager drives
// a group's joints with (its `controller_list` parameter).
struct TrajectoryController
{
  std::string name;    // "panda_arm_controller"
  std::string action;  // resolved: "/panda_arm_controller/follow_joint_trajectory"
  std::string state;   // resolved: "/panda_arm_controller/state"
};

// The FollowJointTrajectory controller of `controller_list` (a parameter name)
// whose joints include every one of `joints`; false with the reason when there
// is none (no list, a list of another shape, no controller for these joints,
// no answer of the master within `within`).
bool findTrajectoryController(const std::string& controller_list, const std::vector<std::string>& joints,
                              TrajectoryController* controller, std::string* why, const ros::WallDuration& within);

// A parameter, asked of the master within `within`: roscpp's own call waits without a limit.
bool getParamWithin(const std::string& name, XmlRpc::XmlRpcValue* value, const ros::WallDuration& within);

// The master's view of the graph: topic -> publishing nodes, service -> providing nodes.
struct GraphView
{
  std::map<std::string, std::vector<std::string>> publishers;
  std::map<std::string, std::vector<std::string>> services;
};

// Asks the master (getSystemState); false when it does not answer within
// `within`. A signal during the call does not end it.
bool readGraph(GraphView* graph, const ros::WallDuration& within);

// The XML-RPC URI of `node` as the master has it registered; false when the
// master does not know the node or gives no answer within `within`.
bool lookupNode(const std::string& node, std::string* uri, const ros::WallDuration& within);

// The pid that the node serving XML-RPC at `uri` gives for itself (getPid);
// false when it gives none within `within`.
bool nodePid(const std::string& uri, int* pid, const ros::WallDuration& within);

// Whether `node` answers a getPid call on its own XML-RPC server within
// `within`. That server has a thread of its own in roscpp, so it answers
// whatever the node's callback queues are busy with; a node that is stopped
// (SIGSTOP), gone (connection refused) or unknown to the master does not.
bool nodeAnswers(const std::string& node, const ros::WallDuration& within);
}  // namespace cellwork

#endif
