// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// cell_hardware: the simulated cell's Panda arm under ros_control. The arm's
// joints follow their position commands within the model's limits
// (SimulatedArm); controller_manager runs the cell's controllers on it at a fixed
// rate of the steady clock, and serves its services from a thread of their own.
// Private parameters: ~rate (Hz, 500); ~stall_periods (50: a cycle later than
// that many periods is a stall, which resets the controllers); the arm's joints
// and start (arm_description.h: ~joints, ~start_positions, ~start_state);
// ~last_positions, which the node keeps itself (position_keeper.h); and for
// tests ~lagging_joint (a joint, or several separated by commas, that follows
// its command at ~lag_velocity_scale, 0.2, of its velocity limit, so that it
// lags behind a motion).
// A non-finite command latches a fault of the whole arm; ~reset_fault
// (std_srvs/Trigger) lifts it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <controller_manager/controller_manager.h>
#include <ros/ros.h>
#include <std_srvs/Trigger.h>

#include "hardware/arm_description.h"
#include "hardware/cycle_clock.h"
#include "hardware/position_keeper.h"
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

// Rate at which the arm's positions are kept for a restart (position_keeper.h).
const double kKeepRate = 50.0;
// How long ~reset_fault waits for the control loop to take the reset.
const double kResetTimeout = 1.0;

// ~reset_fault: a service call asks, the control loop takes the request at the
// start of its next cycle and says whether there was a fault to reset; the call
// answers once it has, or says that the loop did not within kResetTimeout.
class FaultReset
{
public:
  enum Outcome
  {
    kReset,
    kNoFault,
    kLatchedAgain,  // a command was still not finite
    kNotTaken
  };

  bool requested() const { return requested_; }

  void done(Outcome outcome)
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requested_ = false;
      outcome_ = outcome;
      ++done_;
    }
    taken_.notify_all();
  }

  Outcome request()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const unsigned long long before = done_;
    requested_ = true;
    if (!taken_.wait_for(lock, std::chrono::duration<double>(kResetTimeout), [&] { return done_ != before; }))
      return kNotTaken;
    return outcome_;
  }

private:
  std::atomic<bool> requested_{ false };
  std::mutex mutex_;
  std::condition_variable taken_;
  unsigned long long done_ = 0;
  Outcome outcome_ = kNoFault;
};

std::string describe(const std::vector<cellwork_hardware::NonFiniteCommand>& fault)
{
  std::ostringstream text;
  for (std::size_t i = 0; i < fault.size(); ++i)
  {
    text << (i ? ", " : "") << fault[i].joint << ": ";
    // NaN's sign says nothing.
    if (std::isnan(fault[i].value))
      text << "nan";
    else
      text << fault[i].value;
  }
  return text.str();
}
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "cell_hardware", ros::init_options::NoSigintHandler);
  stopOnSignals();
  ros::NodeHandle nh;
  ros::NodeHandle private_nh("~");

  const double rate = private_nh.param("rate", 500.0);
  const double stall_periods = private_nh.param("stall_periods", 50.0);
  const std::string lagging_joint = private_nh.param<std::string>("lagging_joint", "");
  const double lag_velocity_scale = private_nh.param("lag_velocity_scale", 0.2);
  if (!(std::isfinite(rate) && rate > 0.0))
  {
    ROS_ERROR("~rate must be a positive number of Hz, not %g", rate);
    return 1;
  }
  if (!(std::isfinite(stall_periods) && stall_periods >= 2.0))
  {
    ROS_ERROR("~stall_periods must be a number of control periods of at least 2, not %g", stall_periods);
    return 1;
  }

  std::string start, error;
  std::vector<cellwork_hardware::ArmJoint> joints = cellwork_hardware::loadArmJoints(nh, private_nh, start, error);
  if (joints.empty())
  {
    ROS_ERROR("%s", error.c_str());
    return 1;
  }
  std::string unusable;
  if (cellwork_hardware::startWhereTheArmWas(private_nh, joints, unusable))
    start = "their last positions (~last_positions)";
  else if (!unusable.empty())
    ROS_WARN("~last_positions ignored, the arm starts at %s: %s", start.c_str(), unusable.c_str());
  // One lagging joint, or several separated by commas.
  std::vector<std::string> lagging_names;
  for (std::size_t begin = 0; !lagging_joint.empty() && begin <= lagging_joint.size();)
  {
    const std::size_t comma = std::min(lagging_joint.find(',', begin), lagging_joint.size());
    lagging_names.push_back(lagging_joint.substr(begin, comma - begin));
    begin = comma + 1;
  }
  for (const std::string& name : lagging_names)
  {
    auto lagging = std::find_if(joints.begin(), joints.end(),
                                [&](const cellwork_hardware::ArmJoint& joint) { return joint.name == name; });
    if (lagging == joints.end() || std::count(lagging_names.begin(), lagging_names.end(), name) > 1 ||
        !(lag_velocity_scale > 0.0 && lag_velocity_scale <= 1.0))
    {
      ROS_ERROR("~lagging_joint '%s' at ~lag_velocity_scale %g: expected a joint of the arm (or several, each "
                "once, separated by commas) and a scale in (0, 1]",
                name.c_str(), lag_velocity_scale);
      return 1;
    }
    lagging->limits.max_velocity *= lag_velocity_scale;
    ROS_WARN("%s lags: it follows its command at %g rad/s at most (~lagging_joint)", name.c_str(),
             lagging->limits.max_velocity);
  }

  {
    cellwork_hardware::SimulatedArm arm(joints);
    controller_manager::ControllerManager controllers(&arm, nh);
    cellwork_hardware::PositionKeeper keeper(private_nh, arm.names(), kKeepRate);
    FaultReset fault_reset;
    ros::ServiceServer reset_service = private_nh.advertiseService<std_srvs::Trigger::Request,
                                                                   std_srvs::Trigger::Response>(
        "reset_fault", [&](std_srvs::Trigger::Request&, std_srvs::Trigger::Response& response) {
          const FaultReset::Outcome outcome = fault_reset.request();
          response.success = outcome == FaultReset::kReset || outcome == FaultReset::kNoFault;
          response.message =
              outcome == FaultReset::kReset ? "fault reset: the controllers are reset and the arm follows its commands" :
              outcome == FaultReset::kNoFault ? "no fault: the arm follows its commands" :
              outcome == FaultReset::kLatchedAgain ? "the fault latched again: a position command is still not finite" :
                                                     "the control loop did not take the reset within 1 s";
          return true;
        });
    ros::AsyncSpinner spinner(1);
    spinner.start();
    ROS_INFO("%zu joints at %s, controller manager at %g Hz", joints.size(), start.c_str(), rate);

    const double period = 1.0 / rate;
    cellwork_hardware::CycleClock clock(rate);
    std::vector<double> positions;
    bool reset_controllers = false;
    while (!g_stop && ros::ok())
    {
      const double elapsed = clock.wait();
      const cellwork_hardware::CyclePeriod cycle = cellwork_hardware::boundCycle(elapsed, period, stall_periods);
      const ros::Duration cycle_period(cycle.period);
      const ros::Time now = ros::Time::now();
      if (cycle.stalled)
      {
        ROS_ERROR("The control loop stalled for %.3f s (%.0f periods; a stall is more than %g, ~stall_periods): "
                  "the controllers are reset, their goals end and the arm is held where it stands",
                  elapsed, elapsed / period, stall_periods);
        reset_controllers = true;
      }
      const bool resetting = fault_reset.requested();
      const bool was_faulted = !arm.fault().empty();
      if (resetting && was_faulted)
      {
        ROS_INFO("The arm's fault is reset (~reset_fault): it follows its commands from where it stands");
        arm.resetFault();
        reset_controllers = true;
      }
      arm.read(now, cycle_period);
      // A reset stops and starts every running controller: the trajectory
      // controller ends its goal and holds the arm's present state.
      controllers.update(now, cycle_period, reset_controllers);
      reset_controllers = false;
      const bool faulted = !arm.fault().empty();
      arm.write(now, cycle_period);
      if (!faulted && !arm.fault().empty())
      {
        ROS_ERROR("A position command is not finite (%s): a fault of the whole arm; every joint holds and follows "
                  "no command until the fault is reset (~reset_fault)",
                  describe(arm.fault()).c_str());
        reset_controllers = true;
      }
      if (resetting)
        fault_reset.done(!was_faulted       ? FaultReset::kNoFault :
                         arm.fault().empty() ? FaultReset::kReset :
                                               FaultReset::kLatchedAgain);
      arm.positions(positions);
      keeper.offer(positions);
    }
    ROS_INFO("%llu control cycles, %llu of them late by more than a period (longest by %.1f ms)",
             static_cast<unsigned long long>(clock.cycles()), static_cast<unsigned long long>(clock.late()),
             clock.longestDelay() * 1e3);
    keeper.store();
    // Before the spinner's thread is joined: a switch of controllers it still
    // serves waits for the loop, as long as ROS is up.
    ros::shutdown();
    spinner.stop();
  }
  return 0;
}
