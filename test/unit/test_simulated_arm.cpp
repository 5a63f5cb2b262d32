// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// The simulated arm as a whole: a control cycle's period after a stall, and a
// non-finite command as a fault of the whole arm, latched until it is reset.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hardware/cycle_clock.h"
#include "hardware/simulated_arm.h"

using cellwork_hardware::ArmJoint;
using cellwork_hardware::CyclePeriod;
using cellwork_hardware::SimulatedArm;

namespace
{
const double kDt = 0.002;  // cell_hardware's default cycle at 500 Hz
const double kEps = 1e-9;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(BoundCycle, AStallAdvancesByOnePeriodEveryOtherCycleByItsTime)
{
  struct Case
  {
    std::string name;
    double elapsed, stall_periods;
    double period;
    bool stalled;
  };
  const std::vector<Case> cases = {
    { "on time", kDt, 50, kDt, false },
    { "early wake-up", 0.0019, 50, 0.0019, false },
    { "late, far from a stall", 0.0225, 50, 0.0225, false },
    { "at the limit: not yet a stall", 50 * kDt, 50, 50 * kDt, false },
    { "just beyond the limit", 50 * kDt + 1e-6, 50, kDt, true },
    { "stopped for 0.5 s", 0.5, 50, kDt, true },
    { "stopped for 3 s", 3.0, 50, kDt, true },
    { "a tighter limit", 0.011, 5, kDt, true },
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const CyclePeriod cycle = cellwork_hardware::boundCycle(c.elapsed, kDt, c.stall_periods);
    EXPECT_EQ(cycle.stalled, c.stalled);
    EXPECT_DOUBLE_EQ(cycle.period, c.period);
    // What a cycle hands never exceeds the limit, so no joint moves more in one.
    EXPECT_LE(cycle.period, c.stall_periods * kDt);
  }
}

// The package's Panda: velocity, acceleration and position limits per joint.
std::vector<ArmJoint> panda()
{
  const double velocity[] = { 2.175, 2.175, 2.175, 2.175, 2.61, 2.61, 2.61 };
  const double acceleration[] = { 3.75, 1.875, 2.5, 3.125, 3.75, 5.0, 5.0 };
  const double low[] = { -2.8973, -1.7628, -2.8973, -3.0718, -2.8973, -0.0175, -2.8973 };
  const double high[] = { 2.8973, 1.7628, 2.8973, -0.0698, 2.8973, 3.7525, 2.8973 };
  const double start[] = { 0.0, -0.7854, 0.0, -2.3562, 0.0, 1.5708, 0.7854 };
  std::vector<ArmJoint> joints(7);
  for (std::size_t i = 0; i < joints.size(); ++i)
  {
    joints[i].name = "panda_joint" + std::to_string(i + 1);
    joints[i].limits.has_velocity_limits = true;
    joints[i].limits.max_velocity = velocity[i];
    joints[i].limits.has_acceleration_limits = true;
    joints[i].limits.max_acceleration = acceleration[i];
    joints[i].limits.has_position_limits = true;
    joints[i].limits.min_position = low[i];
    joints[i].limits.max_position = high[i];
    joints[i].start_position = start[i];
  }
  return joints;
}

// The arm with a controller's view of it: commands in, states out, a cycle at a time.
class Arm
{
public:
  Arm() : joints_(panda()), arm_(joints_)
  {
    auto* commands = arm_.get<hardware_interface::PositionJointInterface>();
    for (const ArmJoint& joint : joints_)
      handles_.push_back(commands->getHandle(joint.name));
  }

  void cycle(const std::vector<double>& commands)
  {
    for (std::size_t i = 0; i < handles_.size(); ++i)
      handles_[i].setCommand(commands[i]);
    arm_.write(ros::Time(), ros::Duration(kDt));
  }

  std::vector<double> positions() const
  {
    std::vector<double> q;
    for (const auto& handle : handles_)
      q.push_back(handle.getPosition());
    return q;
  }
  std::vector<double> velocities() const
  {
    std::vector<double> v;
    for (const auto& handle : handles_)
      v.push_back(handle.getVelocity());
    return v;
  }

  // Every joint moving at `speed` (a fraction of its velocity limit) along a ramp from the start.
  std::vector<double> ramp(double speed, double t) const
  {
    std::vector<double> q;
    for (const ArmJoint& joint : joints_)
    {
      const double a = joint.limits.max_acceleration, v = speed * joint.limits.max_velocity;
      const double s = t < v / a ? a * t * t / 2.0 : v * v / (2.0 * a) + v * (t - v / a);
      q.push_back(joint.start_position + (joint.limits.max_position > joint.start_position + 1.0 ? s : -s));
    }
    return q;
  }

  const std::vector<ArmJoint> joints_;
  SimulatedArm arm_;
  std::vector<hardware_interface::JointHandle> handles_;
};

TEST(SimulatedArm, ANonFiniteCommandOfAnyJointHoldsEveryJointUntilTheFaultIsReset)
{
  struct Case
  {
    std::string name;
    std::size_t joint;
    double value;
  };
  const std::vector<Case> cases = {
    { "NaN for the first joint", 0, kNaN },
    { "+inf for the last joint", 6, kInf },
    { "-inf for a middle joint", 3, -kInf },
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Arm arm;
    // Every joint moving at half its velocity limit, then the corrupt command:
    // the rest of it (the ramp going on) is not followed either.
    int k = 0;
    for (; k < 400; ++k)
      arm.cycle(arm.ramp(0.5, (k + 1) * kDt));
    ASSERT_TRUE(arm.arm_.fault().empty());
    std::vector<double> before = arm.velocities();
    for (std::size_t i = 0; i < before.size(); ++i)
      ASSERT_NEAR(std::fabs(before[i]), 0.5 * arm.joints_[i].limits.max_velocity, 1e-6);
    const std::vector<double> at_fault = arm.positions();

    std::vector<double> peak_deceleration(7, 0.0), travelled(7, 0.0);
    std::vector<double> last_velocity = before, last_position = at_fault;
    double rest_at = -1.0;
    for (int cycle = 1; cycle <= 1500; ++cycle, ++k)
    {
      std::vector<double> command = arm.ramp(0.5, (k + 1) * kDt);
      command[c.joint] = c.value;
      arm.cycle(command);
      ASSERT_EQ(arm.arm_.fault().size(), 1u);
      EXPECT_EQ(arm.arm_.fault()[0].joint, arm.joints_[c.joint].name);
      const std::vector<double> q = arm.positions(), v = arm.velocities();
      bool resting = true;
      for (std::size_t i = 0; i < q.size(); ++i)
      {
        peak_deceleration[i] = std::max(peak_deceleration[i], std::fabs(v[i] - last_velocity[i]) / kDt);
        // Braking only: never faster, never back.
        EXPECT_LE(std::fabs(v[i]), std::fabs(last_velocity[i]) + kEps);
        EXPECT_GE(v[i] * before[i], -kEps);
        travelled[i] += std::fabs(q[i] - last_position[i]);
        resting = resting && v[i] == 0.0 && q[i] == last_position[i];
      }
      if (resting && rest_at < 0.0)
        rest_at = cycle * kDt;
      last_velocity = v;
      last_position = q;
    }
    EXPECT_TRUE(std::isnan(arm.arm_.fault()[0].value) == std::isnan(c.value));
    for (std::size_t i = 0; i < 7; ++i)
    {
      const double a = arm.joints_[i].limits.max_acceleration, v = std::fabs(before[i]);
      EXPECT_LE(peak_deceleration[i], a + kEps) << arm.joints_[i].name;
      // Stopped in the braking distance at its limit, give or take a cycle.
      EXPECT_LE(travelled[i], v * v / (2.0 * a) + v * kDt + kEps) << arm.joints_[i].name;
    }
    // All at rest as soon as the slowest braking allows (v / a), exactly still from then on.
    EXPECT_GT(rest_at, 0.0);
    EXPECT_LE(rest_at, 0.5 * 2.175 / 1.875 + 5 * kDt);

    // Latched: valid commands far from the arm move nothing.
    const std::vector<double> held = arm.positions();
    for (int i = 0; i < 100; ++i)
      arm.cycle(arm.ramp(0.5, 0.0));
    EXPECT_EQ(arm.positions(), held);

    // Reset: the arm follows again, from where it stands.
    arm.arm_.resetFault();
    EXPECT_TRUE(arm.arm_.fault().empty());
    std::vector<double> goal = held;
    goal[c.joint] += c.joint == 3 ? -0.1 : 0.1;
    for (int i = 0; i < 1000; ++i)
      arm.cycle(goal);
    EXPECT_TRUE(arm.arm_.fault().empty());
    EXPECT_EQ(arm.positions(), goal);
  }
}

TEST(SimulatedArm, ACommandBeyondThePositionLimitsIsClampedNotAFault)
{
  Arm arm;
  std::vector<double> command = arm.positions();
  command[3] = 0.5;  // panda_joint4 ends at -0.0698
  command[1] = -1e9;
  for (int k = 0; k < 3000; ++k)
    arm.cycle(command);
  EXPECT_TRUE(arm.arm_.fault().empty());
  EXPECT_DOUBLE_EQ(arm.positions()[3], -0.0698);
  EXPECT_DOUBLE_EQ(arm.positions()[1], -1.7628);
}

}  // namespace

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
