// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_HARDWARE_SIMULATED_ARM_H
#define CELLWORK_HARDWARE_SIMULATED_ARM_H

#include <string>
#include <vector>

#include <hardware_interface/joint_command_interface.h>
#include <hardware_interface/joint_state_interface.h>
#include <hardware_interface/robot_hw.h>
#include <joint_limits_interface/joint_limits.h>

#include "hardware/joint_follower.h"

namespace cellwork_hardware
{
// A joint of the simulated arm as the robot's description gives it.
struct ArmJoint
{
  std::string name;
  joint_limits_interface::JointLimits limits;
  double start_position = 0.0;
};

// A joint's position command that was not a finite number.
struct NonFiniteCommand
{
  std::string joint;
  double value = 0.0;
};

// The simulated arm as ros_control sees it: joint states (position, velocity,
// effort 0) and a position command per joint. write() moves each joint towards
// its command for the period, within its limits (JointFollower). A command that
// is not finite, for any joint, is a fault of the whole arm, as a drive that
// gets a corrupt set point stops: it latches, every joint brakes to rest within
// its limits and holds there, whatever it is commanded, until resetFault().
class SimulatedArm : public hardware_interface::RobotHW
{
public:
  explicit SimulatedArm(const std::vector<ArmJoint>& joints);
  SimulatedArm(const SimulatedArm&) = delete;
  SimulatedArm& operator=(const SimulatedArm&) = delete;

  void write(const ros::Time& time, const ros::Duration& period) override;

  // The commands that latched the fault, in the arm's joint order; empty while
  // the arm follows its commands.
  const std::vector<NonFiniteCommand>& fault() const { return fault_; }
  // The joints follow their commands again from the next write() on.
  void resetFault() { fault_.clear(); }

  const std::vector<std::string>& names() const { return names_; }
  // The joints' positions, in the order of names(), into `positions` (resized).
  void positions(std::vector<double>& positions) const;

private:
  // The interfaces' handles point at these: the vector is never resized.
  struct Joint
  {
    JointFollower follower;
    double position;
    double velocity = 0.0;
    double effort = 0.0;
    double command;
  };
  std::vector<Joint> joints_;
  std::vector<std::string> names_;
  std::vector<NonFiniteCommand> fault_;
  hardware_interface::JointStateInterface state_interface_;
  hardware_interface::PositionJointInterface position_interface_;
};

}  // namespace cellwork_hardware

#endif  // CELLWORK_HARDWARE_SIMULATED_ARM_H
