// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// The simulated cell's timing law: joint-space motions on a shared minimum-jerk profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "sim/joint_trajectory.h"

using cellwork_sim::TimedTrajectory;

namespace
{
// NaN compares false with every number, so a test such as scaling <= 0 would let it through. The
// refusal cases and the NaN time given to sampleAt depend on that.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// One entry per joint, the same length as kPandaVelocity. timeJointMotion gives no trajectory when
// start, target and limits differ in size.
const std::vector<double> kStart = { 0.0, -M_PI / 4, 0.0, -3 * M_PI / 4, 0.0, M_PI / 2, M_PI / 4 };
const std::vector<double> kPandaVelocity = { 2.175, 2.175, 2.175, 2.175, 2.61, 2.61, 2.61 };

// The rows are brace-initialised by position, so reordering these fields would silently swap
// arguments of the same type. The limits used are velocity times scaling, and dt is the longest
// step allowed between samples.
struct Motion
{
  std::vector<double> from, to, velocity;
  double scaling, dt;
};

TEST(JointTrajectory, TimedMotionsStayWithinScaledVelocity)
{
  const std::vector<double>& panda = kPandaVelocity;
  // The rows include extremes. The 1e-4 motion lasts 1.875e-4 s, far less than its dt, and the
  // last one 1.875 s against a dt of 10 s; both must still have a start and an end sample. In the
  // fifth, joint 1 stands still and joint 0 sets a duration of 1.875 * 3 / (0.5 * 0.3) = 37.5 s.
  const std::vector<Motion> motions = {
    { kStart, { 0.5, 0.2, -0.4, -1.5, 0.3, 2.0, 0.0 }, panda, 1.0, 0.01 },
    { kStart, { 0.5, 0.2, -0.4, -1.5, 0.3, 2.0, 0.0 }, panda, 0.1, 0.01 },
    { kStart, { -2.8, 1.7, 2.8, -3.0, -2.8, 3.7, -2.8 }, panda, 0.5, 0.02 },
    { { 0.0 }, { 1e-4 }, { 1.0 }, 1.0, 0.01 },
    { { 0.0, 1.0 }, { 3.0, 1.0 }, { 0.5, 0.1 }, 0.3, 0.05 },
    { { 0.0, 0.0 }, { 1.0, -1.0 }, { 1.0, 2.0 }, 1.0, 10.0 },
  };
  for (const Motion& m : motions)
  {
    SCOPED_TRACE(::testing::PrintToString(m.to) + " scaling " + std::to_string(m.scaling));
    const TimedTrajectory traj = cellwork_sim::timeJointMotion(m.from, m.to, m.velocity, m.scaling, m.dt);
    // A refused motion has no samples, and front() and back() on an empty vector are undefined, so
    // the test must stop here.
    ASSERT_GE(traj.times.size(), 2u);
    ASSERT_EQ(traj.positions.size(), traj.times.size());
    EXPECT_EQ(traj.times.front(), 0.0);
    // Both ends are compared exactly: the trajectory must start and finish on the requested
    // values, not on a rounded result of the profile.
    EXPECT_EQ(traj.positions.front(), m.from);
    EXPECT_EQ(traj.positions.back(), m.to);
    double peak_ratio = 0.0;
    for (std::size_t k = 1; k < traj.times.size(); ++k)
    {
      const double step = traj.times[k] - traj.times[k - 1];
      // Repeated or decreasing times would make the division below meaningless, hence ASSERT and
      // not EXPECT.
      ASSERT_GT(step, 0.0);
      // Only an upper bound, since the last step may be shorter than dt. The slack absorbs the
      // rounding of subtracting two times.
      EXPECT_LE(step, m.dt * (1 + 1e-12));
      for (std::size_t i = 0; i < m.from.size(); ++i)
      {
        // The mean velocity over the step, taken from the positions alone, so it checks the limit
        // without relying on the stored velocities.
        const double velocity = std::fabs(traj.positions[k][i] - traj.positions[k - 1][i]) / step;
        EXPECT_LE(velocity, m.velocity[i] * m.scaling * (1 + 1e-9)) << "joint " << i << " step " << k;
        peak_ratio = std::max(peak_ratio, velocity / (m.velocity[i] * m.scaling));
      }
    }
    // The slowest joint sets the pace: with fine sampling it nearly reaches its limit.
    if (traj.times.size() > 50)
    {
      // Guards against motions that keep the limits merely by being too slow. A mean over a step
      // stays below the profile's true peak, so the ratio need not reach 1.
      EXPECT_GT(peak_ratio, 0.95);
    }
  }
}

// Short motions are paced by the acceleration bound, long ones by the velocity limit; both hold.
TEST(JointTrajectory, TimedMotionsStayWithinTheAccelerationBound)
{
  struct Case
  {
    double distance, acceleration;
    bool acceleration_paced;
  };
  // At a limit of 2.0, a distance of 0.2 would take 1.875 * 0.2 / 2 = 0.1875 s and peak near 32.8,
  // above 7.5, so acceleration stretches it to about 0.39 s. A distance of 2.0 takes 1.875 s and
  // peaks near 3.3, which 7.5 allows but 0.5 does not.
  const Case cases[] = { { 0.01, 7.5, true }, { 0.2, 7.5, true }, { 2.0, 7.5, false }, { 2.0, 0.5, true } };
  for (const Case& c : cases)
  {
    SCOPED_TRACE("distance " + std::to_string(c.distance) + " bound " + std::to_string(c.acceleration));
    const TimedTrajectory traj = cellwork_sim::timeJointMotion({ 0.0 }, { c.distance }, { 2.0 }, 1.0, 0.001,
                                                               c.acceleration);
    ASSERT_GT(traj.times.size(), 10u);
    double peak_velocity = 0.0, peak_acceleration = 0.0;
    for (std::size_t k = 0; k < traj.times.size(); ++k)
    {
      // The peaks come from the stored samples, so the 1 ms step must be fine enough for one to
      // fall close to each true peak.
      peak_velocity = std::max(peak_velocity, std::fabs(traj.velocities[k][0]));
      peak_acceleration = std::max(peak_acceleration, std::fabs(traj.accelerations[k][0]));
    }
    EXPECT_LE(peak_velocity, 2.0 * (1 + 1e-9));
    EXPECT_LE(peak_acceleration, c.acceleration * (1 + 1e-9));
    // The bound that paces the motion is nearly reached, the other one not.
    EXPECT_GT(c.acceleration_paced ? peak_acceleration / c.acceleration : peak_velocity / 2.0, 0.99);
  }
  // Without a bound the pace is the velocity limit's alone.
  const TimedTrajectory unbounded = cellwork_sim::timeJointMotion({ 0.0 }, { 0.01 }, { 2.0 }, 1.0, 0.001);
  // The profile's steepest slope is 1.875, so the duration is 1.875 * distance / limit, here
  // 0.009375 s.
  EXPECT_NEAR(unbounded.times.back(), 1.875 * 0.01 / 2.0, 1e-12);
}

TEST(JointTrajectory, ZeroLengthMotionIsOneSample)
{
  // Start equals target, which is a valid request: it gives one sample at time 0, while an empty
  // trajectory means refusal.
  const TimedTrajectory traj = cellwork_sim::timeJointMotion(kStart, kStart, std::vector<double>(7, 1.0), 1.0, 0.01);
  ASSERT_EQ(traj.times.size(), 1u);
  EXPECT_EQ(traj.times[0], 0.0);
  EXPECT_EQ(traj.positions[0], kStart);
  // Velocities and accelerations still hold one row per sample and one zero per joint, so they can
  // be indexed like the positions.
  EXPECT_EQ(traj.velocities, std::vector<std::vector<double>>(1, std::vector<double>(7, 0.0)));
  EXPECT_EQ(traj.accelerations, traj.velocities);
  EXPECT_EQ(cellwork_sim::sampleAt(traj, 5.0).positions, kStart);
}

TEST(JointTrajectory, ScalingAboveOneIsFullSpeed)
{
  const std::vector<double> to = { 1.0, -1.0 }, velocity = { 1.0, 1.0 };
  const TimedTrajectory full = cellwork_sim::timeJointMotion({ 0, 0 }, to, velocity, 1.0, 0.01);
  // Taken literally, a scaling of 3 would cut the duration from 1.875 s to 0.625 s and break the
  // limits.
  const TimedTrajectory over = cellwork_sim::timeJointMotion({ 0, 0 }, to, velocity, 3.0, 0.01);
  // Two refused requests would both have empty times and compare equal, so the comparison needs
  // this check first.
  ASSERT_FALSE(full.times.empty());
  EXPECT_EQ(over.times, full.times);
}

TEST(JointTrajectory, InvalidRequestsGiveNoTrajectory)
{
  const std::vector<double> two = { 0.0, 0.0 }, to = { 1.0, 1.0 }, velocity = { 1.0, 1.0 };
  // Each row spoils one thing: a size, the scaling, dt, a limit or a position. In the last row
  // every number is finite and positive, but 1.875 s in steps of 1e-12 s would need nearly two
  // million million samples.
  const std::vector<Motion> motions = {
    { two, { 1.0 }, velocity, 1.0, 0.01 },
    { two, to, { 1.0 }, 1.0, 0.01 },
    { two, to, velocity, 0.0, 0.01 },
    { two, to, velocity, -0.5, 0.01 },
    { two, to, velocity, kNaN, 0.01 },
    { two, to, velocity, 1.0, 0.0 },
    { two, to, velocity, 1.0, -0.01 },
    { two, to, velocity, 1.0, kNaN },
    { two, to, { 1.0, 0.0 }, 1.0, 0.01 },
    { two, to, { 1.0, kNaN }, 1.0, 0.01 },
    { two, { 1.0, kInf }, velocity, 1.0, 0.01 },
    { { kNaN, 0.0 }, to, velocity, 1.0, 0.01 },
    { two, to, velocity, 1.0, 1e-12 },
  };
  for (const Motion& m : motions)
  {
    const TimedTrajectory traj = cellwork_sim::timeJointMotion(m.from, m.to, m.velocity, m.scaling, m.dt);
    // All four arrays must be empty together, so testing any one of them is enough to recognise a
    // refusal.
    EXPECT_TRUE(traj.times.empty() && traj.positions.empty() && traj.velocities.empty() &&
                traj.accelerations.empty())
        << ::testing::PrintToString(m.to) << " " << ::testing::PrintToString(m.velocity) << " " << m.scaling
        << " " << m.dt;
  }
}

TEST(JointTrajectory, SampleAtInterpolatesAndClamps)
{
  // Built by hand with uneven steps and no accelerations, which sampleAt must therefore manage
  // without.
  TimedTrajectory traj;
  traj.times = { 0.0, 1.0, 3.0 };
  traj.positions = { { 0.0, 10.0 }, { 1.0, 10.0 }, { 5.0, 6.0 } };
  traj.velocities = { { 0.0, 0.0 }, { 2.0, -1.0 }, { 0.0, 0.0 } };
  struct Case
  {
    double t;
    std::vector<double> q, v;
  };
  // Time 2.0 is halfway from 1.0 to 3.0, so joint 0 is at (1 + 5) / 2 = 3 with velocity (2 + 0) /
  // 2 = 1. Velocity is interpolated between samples, not taken from the position slope, which
  // would be 2. Times outside the range take the nearest end, and NaN takes the first sample.
  const std::vector<Case> cases = {
    { -1.0, { 0.0, 10.0 }, { 0.0, 0.0 } }, { 0.0, { 0.0, 10.0 }, { 0.0, 0.0 } },
    { 0.5, { 0.5, 10.0 }, { 1.0, -0.5 } }, { 1.0, { 1.0, 10.0 }, { 2.0, -1.0 } },
    { 2.0, { 3.0, 8.0 }, { 1.0, -0.5 } },  { 3.0, { 5.0, 6.0 }, { 0.0, 0.0 } },
    { 9.0, { 5.0, 6.0 }, { 0.0, 0.0 } },   { kNaN, { 0.0, 10.0 }, { 0.0, 0.0 } },
  };
  for (const Case& c : cases)
  {
    const cellwork_sim::JointSample s = cellwork_sim::sampleAt(traj, c.t);
    ASSERT_EQ(s.positions.size(), 2u) << c.t;
    ASSERT_EQ(s.velocities.size(), 2u) << c.t;
    for (std::size_t i = 0; i < 2; ++i)
    {
      EXPECT_DOUBLE_EQ(s.positions[i], c.q[i]) << c.t;
      EXPECT_DOUBLE_EQ(s.velocities[i], c.v[i]) << c.t;
    }
  }
  // With nothing to interpolate, the result is an empty sample, which callers can tell from a real
  // one.
  EXPECT_TRUE(cellwork_sim::sampleAt(TimedTrajectory(), 0.5).positions.empty());
}

TEST(JointTrajectory, TimedMotionSampledBetweenSamples)
{
  // With equal limits, joint 1 has the longer way and sets the duration: 1.875 * 2 / 1 = 3.75 s.
  const std::vector<double> from = { 0.0, 0.0 }, to = { 1.0, -2.0 };
  const TimedTrajectory traj = cellwork_sim::timeJointMotion(from, to, { 1.0, 1.0 }, 1.0, 0.1);
  ASSERT_GE(traj.times.size(), 3u);
  const double duration = traj.times.back();
  // Synchronised joints: joint 1 covers twice joint 0's distance at every instant.
  for (int i = 0; i <= 17; ++i)
  {
    // Seventeenths of the duration do not line up with the 0.1 s steps, so most of these times
    // need interpolation. Linear interpolation keeps the fixed ratio between the joints.
    const cellwork_sim::JointSample s = cellwork_sim::sampleAt(traj, duration * i / 17);
    EXPECT_NEAR(s.positions[1], -2.0 * s.positions[0], 1e-12);
    EXPECT_NEAR(s.velocities[1], -2.0 * s.velocities[0], 1e-12);
  }
  EXPECT_EQ(cellwork_sim::sampleAt(traj, duration).positions, to);
}

// s(u) = 10u^3 - 15u^4 + 6u^5 and its derivatives, written out independently of KDL's spline.
double minJerk(double u, int derivative)
{
  // Derivatives are with respect to u, which runs from 0 to 1. Callers divide by the duration once
  // for velocity and twice for acceleration.
  switch (derivative)
  {
    case 0:
      return u * u * u * (10 - 15 * u + 6 * u * u);
    case 1:
      // Equals 30u^2(1 - u)^2, zero at both ends and highest at u = 0.5: 30 * 0.25 * 0.25 = 1.875.
      return 30 * u * u * (1 - 2 * u + u * u);
    default:
      return 60 * u * (1 - 3 * u + 2 * u * u);
  }
}

TEST(JointTrajectory, SamplesFollowTheMinimumJerkProfile)
{
  const std::vector<double> to = { 0.5, 0.2, -0.4, -1.5, 0.3, 2.0, 0.0 };
  const TimedTrajectory traj = cellwork_sim::timeJointMotion(kStart, to, kPandaVelocity, 0.5, 0.01);
  ASSERT_GT(traj.times.size(), 100u);
  ASSERT_EQ(traj.velocities.size(), traj.times.size());
  ASSERT_EQ(traj.accelerations.size(), traj.times.size());
  const double T = traj.times.back();
  for (std::size_t k = 0; k < traj.times.size(); ++k)
  {
    const double u = traj.times[k] / T;
    for (std::size_t i = 0; i < to.size(); ++i)
    {
      // Signed distance of this joint. The joints differ only in this factor, since they share the
      // same u at each sample.
      const double d = to[i] - kStart[i];
      EXPECT_NEAR(traj.positions[k][i], kStart[i] + d * minJerk(u, 0), 1e-12) << "sample " << k << " joint " << i;
      EXPECT_NEAR(traj.velocities[k][i], d * minJerk(u, 1) / T, 1e-12) << "sample " << k << " joint " << i;
      EXPECT_NEAR(traj.accelerations[k][i], d * minJerk(u, 2) / (T * T), 1e-11) << "sample " << k << " joint " << i;
    }
  }
}

TEST(JointTrajectory, VelocitiesAndAccelerationsMatchFiniteDifferences)
{
  // The steps are short because the errors of the finite differences below shrink with them.
  const std::vector<Motion> motions = {
    { kStart, { 0.5, 0.2, -0.4, -1.5, 0.3, 2.0, 0.0 }, kPandaVelocity, 1.0, 0.005 },
    { kStart, { -2.8, 1.7, 2.8, -3.0, -2.8, 3.7, -2.8 }, kPandaVelocity, 0.5, 0.01 },
    { { 0.0, 1.0 }, { 3.0, 1.0 }, { 0.5, 0.1 }, 0.3, 0.01 },
  };
  for (const Motion& m : motions)
  {
    SCOPED_TRACE(::testing::PrintToString(m.to));
    const TimedTrajectory traj = cellwork_sim::timeJointMotion(m.from, m.to, m.velocity, m.scaling, m.dt);
    const std::size_t n = traj.times.size();
    // Also keeps n - 1 below from wrapping round when there are no samples.
    ASSERT_GT(n, 100u);
    // At rest at both ends.
    for (const std::size_t k : { std::size_t(0), n - 1 })
      for (std::size_t i = 0; i < m.from.size(); ++i)
      {
        EXPECT_EQ(traj.velocities[k][i], 0.0) << "sample " << k;
        EXPECT_NEAR(traj.accelerations[k][i], 0.0, 1e-12) << "sample " << k;
      }
    double peak_ratio = 0.0;
    for (std::size_t k = 1; k + 1 < n; ++k)
    {
      // Three-point difference: second order also before the shorter last step.
      const double h1 = traj.times[k] - traj.times[k - 1], h2 = traj.times[k + 1] - traj.times[k];
      const auto rate = [&](const std::vector<std::vector<double>>& f, std::size_t i) {
        // The weights cancel the error that unequal steps would add. With h1 == h2 == h it reduces
        // to the central difference (f[k+1] - f[k-1]) / (2h).
        return (h1 * h1 * f[k + 1][i] - h2 * h2 * f[k - 1][i] + (h2 * h2 - h1 * h1) * f[k][i]) / (h1 * h2 * (h1 + h2));
      };
      for (std::size_t i = 0; i < m.from.size(); ++i)
      {
        EXPECT_NEAR(traj.velocities[k][i], rate(traj.positions, i), 1e-3 * m.velocity[i])
            << "sample " << k << " joint " << i;
        // A wider tolerance than for velocity, as acceleration changes faster within a step and
        // its difference is less exact.
        EXPECT_NEAR(traj.accelerations[k][i], rate(traj.velocities, i), 1e-2 * m.velocity[i])
            << "sample " << k << " joint " << i;
        EXPECT_LE(std::fabs(traj.velocities[k][i]), m.velocity[i] * m.scaling * (1 + 1e-9));
        peak_ratio = std::max(peak_ratio, std::fabs(traj.velocities[k][i]) / (m.velocity[i] * m.scaling));
      }
    }
    // Stored velocities are not averaged over a step, so this can be stricter than the 0.95 asked
    // of position differences.
    EXPECT_GT(peak_ratio, 0.999);
  }
}

TEST(JointTrajectory, TimeDerivativeOfSamples)
{
  struct Case
  {
    const char* name;
    std::vector<std::vector<double>> values;
    std::vector<double> times;
    std::vector<std::vector<double>> expected;
  };
  // End samples use the slope to their only neighbour, and a lone sample gets zeros. With uneven
  // steps, the third value has steps 1 and 2 around it: (1 * 4 - 4 * 1 + 3 * 4) / 6 = 2, where the
  // plain slope between its neighbours would give 1.
  const std::vector<Case> cases = {
    { "no sample", {}, {}, {} },
    { "one sample", { { 1.0, 2.0 } }, { 0.0 }, { { 0.0, 0.0 } } },
    { "two samples", { { 1.0, 2.0 }, { 2.0, 0.0 } }, { 0.0, 0.5 }, { { 2.0, -4.0 }, { 2.0, -4.0 } } },
    { "uneven steps", { { 0.0 }, { 1.0 }, { 4.0 }, { 4.0 } }, { 0.0, 1.0, 2.0, 4.0 },
      { { 1.0 }, { 2.0 }, { 2.0 }, { 0.0 } } },
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cellwork_sim::timeDerivative(c.values, c.times), c.expected);
  }
}
}  // namespace

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // The result is non-zero when a test fails, so it must be returned for the caller to notice.
  return RUN_ALL_TESTS();
}
