// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "hardware/arm_description.h"

#include <map>

#include <joint_limits_interface/joint_limits_rosparam.h>
#include <joint_limits_interface/joint_limits_urdf.h>
#include <srdfdom/model.h>
#include <urdf/model.h>

namespace cellwork_hardware
{
namespace
{
// A mimic joint follows another joint and is not driven by itself. Fixed, floating and planar
// joints are left out by their type.
bool movable(const urdf::Joint& joint)
{
  return !joint.mimic && (joint.type == urdf::Joint::REVOLUTE || joint.type == urdf::Joint::CONTINUOUS ||
                          joint.type == urdf::Joint::PRISMATIC);
}
}  // namespace

// Stops at the first problem and drops the joints gathered so far. On success error is left
// untouched, so callers should test the returned list for being empty, not the text.
std::vector<ArmJoint> loadArmJoints(const ros::NodeHandle& nh, const std::string& start_state, std::string& error)
{
  std::string model_xml, semantic_xml;
  urdf::Model model;
  if (!nh.getParam("robot_description", model_xml) || !model.initString(model_xml))
  {
    error = "no robot model in " + nh.resolveName("robot_description");
    return {};
  }
  srdf::Model semantic;
  // The semantic description is parsed against the robot model, so the model has to be loaded
  // first.
  if (!nh.getParam("robot_description_semantic", semantic_xml) || !semantic.initString(model, semantic_xml))
  {
    error = "no semantic description in " + nh.resolveName("robot_description_semantic");
    return {};
  }
  // Keeps only single-value positions, the kind a revolute or prismatic joint has. If several
  // groups define a state of this name, their joints are merged and the later value wins.
  std::map<std::string, double> start;
  for (const srdf::Model::GroupState& state : semantic.getGroupStates())
    if (state.name_ == start_state)
      for (const auto& value : state.joint_values_)
        if (value.second.size() == 1)
          start[value.first] = value.second[0];
  const ros::NodeHandle planning(nh, "robot_description_planning");

  std::vector<ArmJoint> joints;
  // urdf::Model keeps its joints by name: panda_joint1 ... panda_joint7 in order.
  for (const auto& entry : model.joints_)
  {
    if (!movable(*entry.second))
      continue;
    ArmJoint joint;
    joint.name = entry.first;
    // Written as a negated comparison so that a NaN velocity is refused along with zero and
    // negative ones.
    if (!joint_limits_interface::getJointLimits(entry.second, joint.limits) || !(joint.limits.max_velocity > 0.0))
    {
      error = "joint " + joint.name + " has no velocity limit in the robot model";
      return {};
    }
    // The model has no acceleration limits; MoveIt's configuration of the cell does.
    joint_limits_interface::JointLimits planned;
    // Only the acceleration is taken from planned; position and velocity limits stay those of the
    // robot model, even where the planning configuration sets its own.
    if (joint_limits_interface::getJointLimits(joint.name, planning, planned) && planned.has_acceleration_limits &&
        planned.max_acceleration > 0.0)
    {
      joint.limits.has_acceleration_limits = true;
      joint.limits.max_acceleration = planned.max_acceleration;
    }
    const auto position = start.find(joint.name);
    // A joint without a start position is an error and does not fall back to zero.
    if (position == start.end())
    {
      error = "the named state '" + start_state + "' of the semantic description has no position of " + joint.name;
      return {};
    }
    joint.start_position = position->second;
    joints.push_back(joint);
  }
  // Keeps the rule that an empty list comes with a reason, here for a model that has fixed or
  // mimic joints only.
  if (joints.empty())
    error = "the robot model has no movable joint";
  return joints;
}

}  // namespace cellwork_hardware
