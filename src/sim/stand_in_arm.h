// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_SIM_STAND_IN_ARM_H
#define CELLWORK_SIM_STAND_IN_ARM_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <ros/node_handle.h>
#include <ros/publisher.h>
#include <ros/time.h>
#include <ros/wall_timer.h>

#include "sim/joint_trajectory.h"

namespace cellwork_sim
{
// The simulated arm's joint positions and velocities, published on joint_states: at rest by a
// timer on the queue of `nh`, along a motion by the motion as it goes. Safe to use from any thread.
class StandInArm
{
public:
  StandInArm(ros::NodeHandle& nh, const std::vector<std::string>& joints, const std::vector<double>& positions,
             double rest_rate);
  StandInArm(const StandInArm&) = delete;
  StandInArm& operator=(const StandInArm&) = delete;

  const std::vector<std::string>& joints() const { return joints_; }
  std::vector<double> positions();

  // A state along a motion, published at once and stamped with the instant it holds, also
  // when publishing runs late.
  void moveTo(const JointSample& sample, const ros::Time& stamp);

  // The arm stops dead where it is. Not stamped before the motion's last state, which the
  // system clock may not have reached yet when it runs a little slower than the steady one.
  void stop();

  // For its lifetime a goal has the arm: its motion publishes the states, the rest timer does not.
  class Motion
  {
  public:
    explicit Motion(StandInArm& arm) : arm_(arm) { arm_.in_motion_ = true; }
    ~Motion() { arm_.in_motion_ = false; }
    Motion(const Motion&) = delete;
    Motion& operator=(const Motion&) = delete;

  private:
    StandInArm& arm_;
  };

private:
  void onRest(const ros::WallTimerEvent&);
  // Publishing under the lock keeps the published order equal to the order of states.
  void publishLocked(const ros::Time& stamp);

  const std::vector<std::string> joints_;
  std::mutex mutex_;
  std::vector<double> positions_;
  std::vector<double> velocities_;
  ros::Time last_stamp_;
  std::atomic<bool> in_motion_{ false };
  ros::Publisher joint_pub_;
  ros::WallTimer rest_timer_;
};

}  // namespace cellwork_sim

#endif  // CELLWORK_SIM_STAND_IN_ARM_H
