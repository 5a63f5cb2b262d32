// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// The simulated arm's joints: they follow their position command within the velocity,
// acceleration and position limits, brake in time, and a lagging joint falls behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "hardware/joint_follower.h"

using cellwork_hardware::JointFollower;
using joint_limits_interface::JointLimits;

namespace
{
const double kDt = 0.002;  // cell_hardware's default cycle at 500 Hz
const double kEps = 1e-9;

JointLimits limits(double max_velocity, double max_acceleration, double min_position = -2.8973,
                   double max_position = 2.8973)
{
  JointLimits l;
  l.has_velocity_limits = true;
  l.max_velocity = max_velocity;
  l.has_acceleration_limits = max_acceleration > 0.0;
  l.max_acceleration = max_acceleration;
  l.has_position_limits = true;
  l.min_position = min_position;
  l.max_position = max_position;
  return l;
}

// What a run of cycles showed.
struct Observed
{
  double peak_velocity = 0.0;
  double peak_acceleration = 0.0;
  double peak_error = 0.0;       // |command - position| after a cycle
  double overshoot = 0.0;        // beyond the last command, in the direction of the motion
  double settled_at = std::numeric_limits<double>::infinity();  // first time at the last command, at rest for good
};

// Runs `cycles` cycles of `follower` on command(t), t the time at the cycle's end.
Observed follow(JointFollower& follower, const std::function<double(double)>& command, int cycles)
{
  Observed run;
  const double start = follower.position();
  double last_velocity = follower.velocity();
  bool settled = false;
  for (int k = 1; k <= cycles; ++k)
  {
    const double t = k * kDt;
    const double target = command(t);
    follower.follow(target, kDt);
    run.peak_velocity = std::max(run.peak_velocity, std::fabs(follower.velocity()));
    run.peak_acceleration = std::max(run.peak_acceleration, std::fabs(follower.velocity() - last_velocity) / kDt);
    last_velocity = follower.velocity();
    run.peak_error = std::max(run.peak_error, std::fabs(target - follower.position()));
    const double direction = target >= start ? 1.0 : -1.0;
    run.overshoot = std::max(run.overshoot, direction * (follower.position() - target));
    const bool at_rest = std::fabs(follower.position() - target) < 1e-6 && follower.velocity() == 0.0;
    if (at_rest && !settled)
      run.settled_at = t;
    else if (!at_rest)
      run.settled_at = std::numeric_limits<double>::infinity();
    settled = at_rest;
  }
  return run;
}

struct StepCase
{
  std::string name;
  double max_velocity, max_acceleration, from, to;
};

TEST(JointFollower, StepCommandIsReachedWithinTheLimitsWithoutOvershoot)
{
  const std::vector<StepCase> cases = {
    { "far: cruises at the velocity limit", 2.175, 1.875, -0.7854, 1.5 },
    { "near: never reaches the velocity limit", 2.175, 1.875, 0.0, 0.05 },
    { "down, another joint's limits", 2.61, 5.0, 0.7854, -2.0 },
    { "tiny step", 2.175, 3.75, 0.0, 1e-7 },
    { "no acceleration limit: at the velocity limit throughout", 2.175, 0.0, 0.0, 1.0 },
  };
  for (const StepCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    JointFollower follower(limits(c.max_velocity, c.max_acceleration), c.from);
    const Observed run = follow(follower, [&](double) { return c.to; }, 5000);
    EXPECT_LE(run.peak_velocity, c.max_velocity + kEps);
    if (c.max_acceleration > 0.0)
    {
      EXPECT_LE(run.peak_acceleration, c.max_acceleration + kEps);
    }
    EXPECT_LE(run.overshoot, kEps);
    EXPECT_DOUBLE_EQ(follower.position(), c.to);
    EXPECT_EQ(follower.velocity(), 0.0);
    // Not much slower than the time-optimal move under these limits.
    const double distance = std::fabs(c.to - c.from);
    double optimal = distance / c.max_velocity;
    if (c.max_acceleration > 0.0)
    {
      const double v = c.max_velocity, a = c.max_acceleration;
      optimal = distance > v * v / a ? distance / v + v / a : 2.0 * std::sqrt(distance / a);
    }
    EXPECT_LE(run.settled_at, optimal + 10 * kDt);
  }
}

TEST(JointFollower, JointNearItsCommandReachesItAndStandsExactlyStill)
{
  // Whoever watches the joint states for a stop compares positions exactly: a joint
  // that holds must not drift, not even by rounding, whatever the cycle's length;
  // also a hair off its command (a trajectory controller's hold is computed).
  struct Hold
  {
    double start, command;
  };
  const std::vector<Hold> holds = { { 0.0, 0.0 },
                                    { 5.530818858456839e-23, 4.9705031757163474e-23 },
                                    { -0.7853981633974483, -0.78539816339744828 },
                                    { 1.5707963267948966, 1.5707963267948966 + 3e-16 },
                                    { -2.356194490192345, -2.356194490192345 + 1e-7 } };
  const std::vector<double> accelerations = { 1.875, 2.5, 3.125, 3.75, 5.0 };
  // A steady clock's cycles: 2 ms give or take a few microseconds, and a late one.
  std::vector<double> periods = { kDt, 0.0143 };
  for (int k = 1; k < 40; ++k)
    periods.push_back(kDt + 1e-7 * ((k * 7919) % 61 - 30));
  for (const Hold& hold : holds)
    for (double acceleration : accelerations)
    {
      SCOPED_TRACE("from " + std::to_string(hold.start) + ", a = " + std::to_string(acceleration));
      JointFollower follower(limits(2.175, acceleration), hold.start);
      for (int k = 0; k < 20; ++k)
        for (double dt : periods)
          follower.follow(hold.command, dt);
      for (int k = 0; k < 100; ++k)
        for (double dt : periods)
        {
          follower.follow(hold.command, dt);
          ASSERT_EQ(follower.position(), hold.command) << "dt = " << dt;
          ASSERT_EQ(follower.velocity(), 0.0) << "dt = " << dt;
        }
    }
}

TEST(JointFollower, FollowsACommandWithinItsLimitsExactly)
{
  // 1.2 rad out and back in 3 s: peaks of 1.26 rad/s and 2.6 rad/s^2, under joint 1's limits.
  const double amplitude = 0.6, w = 2.0 * M_PI / 3.0;
  JointFollower follower(limits(2.175, 3.75), 0.0);
  const Observed run = follow(follower, [&](double t) { return amplitude * (1.0 - std::cos(w * t)); }, 1500);
  EXPECT_EQ(run.peak_error, 0.0);
}

TEST(JointFollower, HeldCommandMakesTheMovingJointDecelerateAtItsLimitAndComeBack)
{
  // A controller that holds the position of this instant while the joint moves at
  // 1 rad/s: the joint cannot stop at once; it brakes, overshoots by v^2 / 2a at most
  // and returns to the held position.
  const double v = 1.0, a = 1.875;
  JointFollower follower(limits(2.175, a), 0.0);
  follow(follower, [&](double t) { return std::min(t, v / a) * std::min(t, v / a) * a / 2.0 +
                                          std::max(0.0, t - v / a) * v; }, 1000);
  ASSERT_NEAR(follower.velocity(), v, 1e-9);
  const double held = follower.position();
  const Observed run = follow(follower, [&](double) { return held; }, 2000);
  EXPECT_LE(run.peak_acceleration, a + kEps);
  EXPECT_GT(run.peak_acceleration, a - kEps);
  EXPECT_LE(run.overshoot, v * v / (2.0 * a) + kEps);
  EXPECT_DOUBLE_EQ(follower.position(), held);
  // Braking (v / a), then back over v^2 / 2a from rest (sqrt(2) v / a).
  EXPECT_LE(run.settled_at, (1.0 + std::sqrt(2.0)) * v / a + 10 * kDt);
}

TEST(JointFollower, LaggingJointFallsBehindAMotionItsLimitCannotFollow)
{
  // cell_hardware's ~lagging_joint: a fifth of the velocity limit, against a ramp at half of it.
  const double max_velocity = 2.175 * 0.2;
  JointFollower follower(limits(max_velocity, 1.875), 0.0);
  const Observed during = follow(follower, [](double t) { return std::min(0.5 * 2.175 * t, 1.5); }, 500);
  EXPECT_LE(during.peak_velocity, max_velocity + kEps);
  EXPECT_GT(during.peak_error, 0.1);  // the trajectory controller's path tolerance
  follow(follower, [](double) { return 1.5; }, 5000);
  EXPECT_DOUBLE_EQ(follower.position(), 1.5);
}

TEST(JointFollower, CommandsBeyondThePositionLimitsOrNotFiniteAreNotFollowedThere)
{
  JointFollower follower(limits(2.175, 3.125, -3.0718, -0.0698), -2.356);
  follow(follower, [](double) { return 0.5; }, 2000);
  EXPECT_DOUBLE_EQ(follower.position(), -0.0698);
  follow(follower, [](double) { return std::numeric_limits<double>::quiet_NaN(); }, 100);
  EXPECT_DOUBLE_EQ(follower.position(), -0.0698);
  follower.follow(-1.0, 0.0);  // no time passed: no motion
  EXPECT_DOUBLE_EQ(follower.position(), -0.0698);
  follow(follower, [](double) { return -std::numeric_limits<double>::infinity(); }, 100);
  EXPECT_DOUBLE_EQ(follower.position(), -0.0698);
}

}  // namespace

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
