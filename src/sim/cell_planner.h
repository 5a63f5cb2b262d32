// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_SIM_CELL_PLANNER_H
#define CELLWORK_SIM_CELL_PLANNER_H

#include <map>
#include <string>
#include <vector>

#include <geometry_msgs/Pose.h>
#include <kdl/frames.hpp>
#include <trajectory_msgs/JointTrajectory.h>

#include <cellwork/MoveItErrorCodes.h>

#include "sim/arm_kinematics.h"
#include "sim/joint_trajectory.h"

namespace cellwork_sim
{
// The logger of the planning server and its planner (ros.cellwork.move_group).
constexpr char kServerLogger[] = "move_group";

// One planning group as the config file describes it.
struct GroupConfig
{
  std::string name;
  std::string base_link;
  std::string tip_link;
  std::string end_effector_link;
  std::string pose_reference_frame;
  double velocity_scaling = 1.0;
  double ik_timeout = 0.05;
  // Bound on every joint's acceleration (rad/s^2), of planned and of given trajectories: the
  // model has no acceleration limits, and this is the lowest of the Panda's (joint 2).
  double max_acceleration = 7.5;
  // Goals farther than this from the base link's origin are unreachable; <= 0 means no limit.
  double max_reach = 0.0;
  std::map<std::string, double> initial_positions;
};

struct PlanOutcome
{
  int code = cellwork::MoveItErrorCodes::FAILURE;  // a cellwork::MoveItErrorCodes value
  std::string message;
  std::vector<double> goal;  // joint values at the goal (the IK solution)
  TimedTrajectory trajectory;
  double planning_time = 0.0;
};

// Validation, IK and timing for one group; no ROS communication, so it can be
// exercised without a master. After load(), const members may run concurrently.
class CellPlanner
{
public:
  bool load(const std::string& urdf_xml, const GroupConfig& config, std::string* error);

  const GroupConfig& config() const { return config_; }
  const std::vector<std::string>& jointNames() const { return kinematics_.jointNames(); }
  const std::vector<double>& initialPositions() const { return initial_; }
  bool hasLink(const std::string& link) const { return kinematics_.hasLink(link); }

  // Pose of a link of the group in the pose reference frame.
  KDL::Frame linkPose(const std::vector<double>& q, const std::string& link) const;

  // Plans from `from` to the pose of `link` ("" = default end-effector link),
  // trajectory sampled every `dt` seconds and ending exactly at the IK solution.
  PlanOutcome plan(const std::string& group, const std::string& link, const geometry_msgs::Pose& pose,
                   const std::vector<double>& from, double dt) const;

  // Checks a trajectory given for execution as it is: the group's joints in order,
  // at most kMaxTrajectoryPoints points, every point within the joint limits, increasing times,
  // within the velocity limits and the acceleration bound (the given values and the
  // changes between points) and starting at `current`. On success the trajectory's times
  // start at 0.
  PlanOutcome checkTrajectory(const std::string& group, const trajectory_msgs::JointTrajectory& trajectory,
                              const std::vector<double>& current) const;

  // Largest joint deviation (rad) of a trajectory's first point from the current state.
  static constexpr double kStartTolerance = 1e-3;

private:
  PlanOutcome solve(const std::string& group, const std::string& link, const geometry_msgs::Pose& pose,
                    const std::vector<double>& from, double dt) const;

  GroupConfig config_;
  ArmKinematics kinematics_;
  KDL::Frame reference_to_base_;
  std::vector<double> initial_;
};

// The message of a timed trajectory of `joints`: positions, velocities and accelerations per point.
trajectory_msgs::JointTrajectory toTrajectoryMsg(const std::vector<std::string>& joints, const TimedTrajectory& traj);

}  // namespace cellwork_sim

#endif
