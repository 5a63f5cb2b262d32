// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "hardware/arm_description.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <joint_limits_interface/joint_limits_rosparam.h>
#include <joint_limits_interface/joint_limits_urdf.h>
#include <srdfdom/model.h>
#include <urdf/model.h>

namespace cellwork_hardware
{
namespace
{
// Reads the simulated arm's joints from the parameter server and refuses descriptions that do not
// fit together. loadArmJoints parses the robot model, lets jointNames choose the joints and
// startPositions find where they start, then gives each joint its limits and checks its start
// against them. The first problem found ends the load: its reason goes into error and the list
// comes back empty, so a caller gets a complete arm or none.
bool movable(const urdf::Joint& joint)
{
  return joint.type == urdf::Joint::REVOLUTE || joint.type == urdf::Joint::CONTINUOUS ||
         joint.type == urdf::Joint::PRISMATIC;
}

// The joints ~joints names, each a movable joint of the model that mimics none;
// without ~joints, every such joint of the model (urdf::Model keeps them by
// name: panda_joint1 ... panda_joint7 in order).
bool jointNames(const ros::NodeHandle& private_nh, const urdf::Model& model, std::vector<std::string>& names,
                std::string& error)
{
  if (!private_nh.hasParam("joints"))
  {
    for (const auto& entry : model.joints_)
      if (movable(*entry.second) && !entry.second->mimic)
        names.push_back(entry.first);
    if (names.empty())
      error = "the robot model has no movable joint";
    return !names.empty();
  }
  XmlRpc::XmlRpcValue listed;
  private_nh.getParam("joints", listed);
  const bool strings = listed.getType() == XmlRpc::XmlRpcValue::TypeArray && listed.size() > 0;
  for (int i = 0; strings && i < listed.size(); ++i)
  {
    if (listed[i].getType() != XmlRpc::XmlRpcValue::TypeString)
      break;
    names.push_back(static_cast<std::string>(listed[i]));
  }
  // An entry that is not a string stopped the loop early, leaving names shorter than the list: [a,
  // 3, b] gives 1 name against 3. Testing strings first means size is not asked of a value that is
  // not a list.
  if (!strings || names.size() != static_cast<std::size_t>(listed.size()))
  {
    error = "~joints must be a list of joint names of the robot model";
    return false;
  }
  for (std::size_t i = 0; i < names.size(); ++i)
  {
    const std::string& name = names[i];
    const urdf::JointConstSharedPtr joint = model.getJoint(name);
    if (!joint)
      error = "~joints: " + name + " is not a joint of the robot model";
    else if (!movable(*joint))
      error = "~joints: " + name + " is fixed in the robot model (a joint moves if revolute, continuous or prismatic)";
    else if (joint->mimic)
      error = "~joints: " + name + " mimics " + joint->mimic->joint_name + " in the robot model; name " +
              joint->mimic->joint_name;
    else if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), name) !=
             names.begin() + static_cast<std::ptrdiff_t>(i))
      error = "~joints names " + name + " twice";
    // error doubles as the flag of a bad name, so it must be empty when the function is called.
    // The duplicate search covers just the names before i: for a, b, a it passes index 0 and
    // reports index 2.
    if (!error.empty())
      return false;
  }
  return true;
}

// The start positions and what they are, from ~start_positions or the named state.
bool startPositions(const ros::NodeHandle& nh, const ros::NodeHandle& private_nh, const urdf::Model& model,
                    std::map<std::string, double>& start, std::string& source, std::string& error)
{
  if (private_nh.hasParam("start_positions"))
  {
    XmlRpc::XmlRpcValue value;
    private_nh.getParam("start_positions", value);
    if (!positionMap(value, start))
    {
      error = "~start_positions must map each joint's name to its start position (rad or m)";
      return false;
    }
    source = "~start_positions";
    return true;
  }
  const std::string start_state = private_nh.param<std::string>("start_state", "start");
  std::string semantic_xml;
  srdf::Model semantic;
  if (!nh.getParam("robot_description_semantic", semantic_xml) || !semantic.initString(model, semantic_xml))
  {
    error = "no semantic description in " + nh.resolveName("robot_description_semantic") +
            " for the named state '" + start_state + "' (or give ~start_positions)";
    return false;
  }
  // States are matched by name across the planning groups, so an arm's and a hand's states of one
  // name fill the same map, a later value replacing an earlier one for the same joint. Joints with
  // several values are skipped. If no state matches, the map stays empty and loadArmJoints reports
  // the first joint without a position.
  for (const srdf::Model::GroupState& state : semantic.getGroupStates())
    if (state.name_ == start_state)
      for (const auto& value : state.joint_values_)
        if (value.second.size() == 1)
          start[value.first] = value.second[0];
  source = "the named state '" + start_state + "'";
  return true;
}
}  // namespace

// Integers are accepted beside doubles because YAML reads a plain 0 as one. An empty map passes.
// On false, positions may already hold the entries read before the bad one.
bool positionMap(const XmlRpc::XmlRpcValue& value, std::map<std::string, double>& positions)
{
  if (value.getType() != XmlRpc::XmlRpcValue::TypeStruct)
    return false;
  for (auto entry = value.begin(); entry != value.end(); ++entry)
  {
    XmlRpc::XmlRpcValue number = entry->second;
    if (number.getType() == XmlRpc::XmlRpcValue::TypeDouble)
      positions[entry->first] = static_cast<double>(number);
    else if (number.getType() == XmlRpc::XmlRpcValue::TypeInt)
      positions[entry->first] = static_cast<int>(number);
    else
      return false;
  }
  return true;
}

std::string startFault(const ArmJoint& joint, double position)
{
  std::ostringstream fault;
  // Finiteness is tested first because NaN compares false with both bounds and would pass them.
  // The bounds themselves are allowed: with limits [-2.9, 2.9], 2.9 passes and 3 is refused. A
  // joint without position limits needs just a finite value.
  if (!std::isfinite(position))
    fault << "is not finite";
  else if (joint.limits.has_position_limits &&
           (position < joint.limits.min_position || position > joint.limits.max_position))
    fault << "is beyond its limits [" << joint.limits.min_position << ", " << joint.limits.max_position << "]";
  return fault.str();
}

std::vector<ArmJoint> loadArmJoints(const ros::NodeHandle& nh, const ros::NodeHandle& private_nh, std::string& start,
                                    std::string& error)
{
  std::string model_xml;
  urdf::Model model;
  if (!nh.getParam("robot_description", model_xml) || !model.initString(model_xml))
  {
    error = "no robot model in " + nh.resolveName("robot_description");
    return {};
  }
  std::vector<std::string> names;
  std::map<std::string, double> positions;
  if (!jointNames(private_nh, model, names, error) || !startPositions(nh, private_nh, model, positions, start, error))
    return {};
  // A named state may cover joints that ~joints leaves out, so extra entries are refused for
  // ~start_positions alone.
  for (const auto& position : positions)
    if (start == "~start_positions" && std::find(names.begin(), names.end(), position.first) == names.end())
    {
      error = "~start_positions names " + position.first + ", which is not one of the arm's joints";
      return {};
    }
  const ros::NodeHandle planning(nh, "robot_description_planning");

  std::vector<ArmJoint> joints;
  for (const std::string& name : names)
  {
    ArmJoint joint;
    joint.name = name;
    // The negated comparison refuses a NaN velocity limit along with zero and negative ones.
    if (!joint_limits_interface::getJointLimits(model.getJoint(name), joint.limits) ||
        !(joint.limits.max_velocity > 0.0))
    {
      error = "joint " + name + " has no velocity limit in the robot model";
      return {};
    }
    // The model has no acceleration limits; MoveIt's configuration of the cell does.
    joint_limits_interface::JointLimits planned;
    // planned is kept apart from joint.limits so that MoveIt's acceleration limit is copied while
    // its position and velocity limits are not. Without a positive one the joint still loads, with
    // no acceleration limit.
    if (joint_limits_interface::getJointLimits(name, planning, planned) && planned.has_acceleration_limits &&
        planned.max_acceleration > 0.0)
    {
      joint.limits.has_acceleration_limits = true;
      joint.limits.max_acceleration = planned.max_acceleration;
    }
    const auto position = positions.find(name);
    if (position == positions.end())
    {
      error = start;
      if (start != "~start_positions")
        error += " of the semantic description";
      error += " has no position of " + name;
      return {};
    }
    const std::string fault = startFault(joint, position->second);
    if (!fault.empty())
    {
      std::ostringstream line;
      line << name << " at " << position->second << " of " << start << " " << fault;
      error = line.str();
      return {};
    }
    joint.start_position = position->second;
    // Joints keep the order of names: as listed in ~joints, or sorted by name by default.
    joints.push_back(joint);
  }
  return joints;
}

}  // namespace cellwork_hardware
