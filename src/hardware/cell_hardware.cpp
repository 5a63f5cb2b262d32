// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// cell_hardware: the simulated cell's Panda arm under ros_control. The arm's
// joints follow their position commands within the model's limits
// (SimulatedArm); controller_manager runs the cell's controllers on it at a fixed
// rate of the steady clock, and serves its services from a thread of their own.
// Private parameters: ~rate (Hz, 500), ~start_state (the semantic description's
// named state the arm starts at, "start"), and for tests ~lagging_joint (a joint
// that follows its command at ~lag_velocity_scale, 0.2, of its velocity limit, so
// that it lags behind a motion).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include <controller_manager/controller_manager.h>
#include <ros/ros.h>

#include "hardware/arm_description.h"
#include "hardware/cycle_clock.h"
#include "hardware/simulated_arm.h"

namespace
{
// Set by SIGINT and SIGTERM: the loop ends, the node says how its cycles went,
// then shuts ROS down itself (after roscpp's own handler rosconsole is gone).
std::atomic<bool> g_stop(false);
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "signal handlers need a lock-free atomic");

void onSignal(int)
{
  g_stop = true;
}

void stopOnSignals()
{
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "cell_hardware", ros::init_options::NoSigintHandler);
  stopOnSignals();
  ros::NodeHandle nh;
  ros::NodeHandle private_nh("~");

  const double rate = private_nh.param("rate", 500.0);
  const std::string start_state = private_nh.param<std::string>("start_state", "start");
  const std::string lagging_joint = private_nh.param<std::string>("lagging_joint", "");
  const double lag_velocity_scale = private_nh.param("lag_velocity_scale", 0.2);
  if (!(std::isfinite(rate) && rate > 0.0))
  {
    ROS_ERROR("~rate must be a positive number of Hz, not %g", rate);
    return 1;
  }

  std::string error;
  std::vector<cellwork_hardware::ArmJoint> joints = cellwork_hardware::loadArmJoints(nh, start_state, error);
  if (joints.empty())
  {
    ROS_ERROR("%s", error.c_str());
    return 1;
  }
  if (!lagging_joint.empty())
  {
    auto lagging = std::find_if(joints.begin(), joints.end(),
                                [&](const cellwork_hardware::ArmJoint& joint) { return joint.name == lagging_joint; });
    if (lagging == joints.end() || !(lag_velocity_scale > 0.0 && lag_velocity_scale <= 1.0))
    {
      ROS_ERROR("~lagging_joint '%s' at ~lag_velocity_scale %g: expected a joint of the arm and a "
                "scale in (0, 1]",
                lagging_joint.c_str(), lag_velocity_scale);
      return 1;
    }
    lagging->limits.max_velocity *= lag_velocity_scale;
    ROS_WARN("%s lags: it follows its command at %g rad/s at most (~lagging_joint)",
             lagging_joint.c_str(), lagging->limits.max_velocity);
  }

  {
    cellwork_hardware::SimulatedArm arm(joints);
    controller_manager::ControllerManager controllers(&arm, nh);
    ros::AsyncSpinner spinner(1);
    spinner.start();
    ROS_INFO("%zu joints at the named state '%s', controller manager at %g Hz", joints.size(), start_state.c_str(),
             rate);

    cellwork_hardware::CycleClock clock(rate);
    while (!g_stop && ros::ok())
    {
      const ros::Duration period(clock.wait());
      const ros::Time now = ros::Time::now();
      arm.read(now, period);
      controllers.update(now, period);
      arm.write(now, period);
    }
    ROS_INFO("%llu control cycles, %llu of them late by more than a period (longest by %.1f ms)",
             static_cast<unsigned long long>(clock.cycles()), static_cast<unsigned long long>(clock.late()),
             clock.longestDelay() * 1e3);
    // Before the spinner's thread is joined: a switch of controllers it still
    // serves waits for the loop, as long as ROS is up.
    ros::shutdown();
    spinner.stop();
  }
  return 0;
}
