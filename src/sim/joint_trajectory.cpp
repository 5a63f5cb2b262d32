// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "sim/joint_trajectory.h"

#include <algorithm>
#include <cmath>

#include <kdl/velocityprofile_spline.hpp>

namespace cellwork_sim
{
namespace
{
// The minimum-jerk profile s(u) = 10u^3 - 15u^4 + 6u^5 rises from 0 to 1 with its steepest
// slope, 15/8, at u = 1/2: a joint moving d in time T peaks at 15/8 d/T.
constexpr double kPeakSlope = 1.875;
// Its steepest curvature, 10/sqrt(3), at u = 1/2 -+ sqrt(3)/6: a joint moving d in time T
// peaks at 10/sqrt(3) d/T^2 in acceleration.
constexpr double kPeakCurvature = 5.773502691896258;

bool finite(const std::vector<double>& v)
{
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}
}  // namespace

TimedTrajectory timeJointMotion(const std::vector<double>& from, const std::vector<double>& to,
                                const std::vector<double>& velocity_limit, double scaling, double dt,
                                double acceleration_limit)
{
  TimedTrajectory traj;
  if (from.size() != to.size() || from.size() != velocity_limit.size() || !finite(from) || !finite(to) ||
      !finite(velocity_limit) || !(scaling > 0.0) || !(dt > 0.0) || !std::isfinite(dt) ||
      std::isnan(acceleration_limit))
    return traj;
  scaling = std::min(scaling, 1.0);

  double duration = 0.0;
  for (std::size_t i = 0; i < from.size(); ++i)
  {
    if (!(velocity_limit[i] > 0.0))
      return traj;
    const double distance = std::fabs(to[i] - from[i]);
    duration = std::max(duration, kPeakSlope * distance / (velocity_limit[i] * scaling));
    if (acceleration_limit > 0.0)
      duration = std::max(duration, std::sqrt(kPeakCurvature * distance / acceleration_limit));
  }
  const std::vector<double> rest(from.size(), 0.0);
  if (duration == 0.0)
  {
    traj.positions.push_back(to);
    traj.velocities.push_back(rest);
    traj.accelerations.push_back(rest);
    traj.times.push_back(0.0);
    return traj;
  }
  const double steps = std::ceil(duration / dt);
  if (!std::isfinite(duration) || steps + 1.0 > static_cast<double>(kMaxTrajectoryPoints))
    return traj;

  // One quintic per joint, all of the same duration, at rest at both ends.
  std::vector<KDL::VelocityProfile_Spline> profiles(from.size());
  for (std::size_t i = 0; i < from.size(); ++i)
    profiles[i].SetProfileDuration(from[i], 0.0, 0.0, to[i], 0.0, 0.0, duration);

  const std::size_t count = static_cast<std::size_t>(steps);
  traj.positions.reserve(count + 1);
  traj.velocities.reserve(count + 1);
  traj.accelerations.reserve(count + 1);
  traj.times.reserve(count + 1);
  std::vector<double> q(from.size()), v(from.size()), a(from.size());
  for (std::size_t k = 0; k < count; ++k)
  {
    const double t = static_cast<double>(k) * dt;
    // A sample just short of the end would make a step too short to tell its velocity.
    if (k > 0 && duration - t < 1e-6 * dt)
      break;
    for (std::size_t i = 0; i < q.size(); ++i)
    {
      q[i] = profiles[i].Pos(t);
      v[i] = profiles[i].Vel(t);
      a[i] = profiles[i].Acc(t);
    }
    traj.positions.push_back(q);
    traj.velocities.push_back(v);
    traj.accelerations.push_back(a);
    traj.times.push_back(t);
  }
  traj.positions.push_back(to);
  traj.velocities.push_back(rest);
  traj.accelerations.push_back(rest);
  traj.times.push_back(duration);
  return traj;
}

std::vector<std::vector<double>> timeDerivative(const std::vector<std::vector<double>>& values,
                                                const std::vector<double>& times)
{
  const std::size_t n = values.size();
  std::vector<std::vector<double>> out(n, std::vector<double>(n == 0 ? 0 : values[0].size(), 0.0));
  if (n < 2)
    return out;
  for (std::size_t i = 0; i < out[0].size(); ++i)
  {
    out[0][i] = (values[1][i] - values[0][i]) / (times[1] - times[0]);
    out[n - 1][i] = (values[n - 1][i] - values[n - 2][i]) / (times[n - 1] - times[n - 2]);
  }
  // Inside, the derivative of the parabola through three neighbours: second order also
  // where the steps differ, as before a trajectory's shorter last step.
  for (std::size_t k = 1; k + 1 < n; ++k)
  {
    const double h1 = times[k] - times[k - 1], h2 = times[k + 1] - times[k];
    for (std::size_t i = 0; i < out[k].size(); ++i)
      out[k][i] = (h1 * h1 * values[k + 1][i] - h2 * h2 * values[k - 1][i] + (h2 * h2 - h1 * h1) * values[k][i]) /
                  (h1 * h2 * (h1 + h2));
  }
  return out;
}

JointSample sampleAt(const TimedTrajectory& traj, double t)
{
  if (traj.times.empty() || traj.positions.size() != traj.times.size() ||
      traj.velocities.size() != traj.times.size())
    return {};
  if (!(t > traj.times.front()))
    return { traj.positions.front(), traj.velocities.front() };
  if (t >= traj.times.back())
    return { traj.positions.back(), traj.velocities.back() };
  const std::size_t k =
      static_cast<std::size_t>(std::upper_bound(traj.times.begin(), traj.times.end(), t) - traj.times.begin());
  const double t0 = traj.times[k - 1], t1 = traj.times[k];
  const double w = (t - t0) / (t1 - t0);
  const auto lerp = [w](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out(a.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = a[i] + w * (b[i] - a[i]);
    return out;
  };
  return { lerp(traj.positions[k - 1], traj.positions[k]), lerp(traj.velocities[k - 1], traj.velocities[k]) };
}

}  // namespace cellwork_sim
