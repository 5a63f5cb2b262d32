// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_SIM_JOINT_TRAJECTORY_H
#define CELLWORK_SIM_JOINT_TRAJECTORY_H

#include <cstddef>
#include <vector>

namespace cellwork_sim
{
// Most points of one trajectory: the samples of a timed motion, against a dt tiny enough to
// exhaust memory, and the points of a trajectory given for execution, so that every plan can
// be given back.
constexpr std::size_t kMaxTrajectoryPoints = 100000;

// Samples of a joint-space motion; times start at 0 and strictly increase. Each sample has
// positions (rad), velocities (rad/s) and accelerations (rad/s^2) of every joint.
struct TimedTrajectory
{
  std::vector<std::vector<double>> positions;
  std::vector<std::vector<double>> velocities;
  std::vector<std::vector<double>> accelerations;
  std::vector<double> times;
};

// Joint-space motion from `from` to `to` on a quintic (minimum-jerk) profile shared by all
// joints, so they start and stop together with zero velocity and acceleration. Its duration
// keeps every joint within velocity_limit[i] * scaling and, when acceleration_limit is
// positive, within that acceleration (rad/s^2). Sampled every `dt` seconds; the last sample is
// exactly `to` at the total duration, at rest. from == to gives one sample at t = 0. Scaling
// above 1 is taken as 1. Empty for mismatched sizes, non-finite values, a scaling or dt that
// is not positive, a non-positive velocity limit, or more than kMaxTrajectoryPoints samples.
TimedTrajectory timeJointMotion(const std::vector<double>& from, const std::vector<double>& to,
                                const std::vector<double>& velocity_limit, double scaling, double dt,
                                double acceleration_limit = 0.0);

// Time derivative of per-sample values (positions or velocities) estimated from neighbouring
// samples: three-point differences inside, one-sided at the ends; zero for a single sample.
std::vector<std::vector<double>> timeDerivative(const std::vector<std::vector<double>>& values,
                                                const std::vector<double>& times);

struct JointSample
{
  std::vector<double> positions;
  std::vector<double> velocities;
};

// Positions and velocities at time t (clamped to [0, duration]), linearly interpolated
// between samples. Empty for an empty trajectory.
JointSample sampleAt(const TimedTrajectory& traj, double t);

}  // namespace cellwork_sim

#endif  // CELLWORK_SIM_JOINT_TRAJECTORY_H
