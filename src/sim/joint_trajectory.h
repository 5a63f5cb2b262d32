#ifndef CELLWORK_SIM_JOINT_TRAJECTORY_H
#define CELLWORK_SIM_JOINT_TRAJECTORY_H

#include <cstddef>
#include <vector>

namespace cellwork_sim
{
// Bound on the samples of one motion, against a dt tiny enough to exhaust memory.
constexpr std::size_t kMaxSamples = 1000000;

// Samples of a joint-space motion; times start at 0 and strictly increase.
struct TimedTrajectory
{
  std::vector<std::vector<double>> positions;
  std::vector<double> times;
};

// Joint-space motion from `from` to `to` on a quintic (minimum-jerk) profile shared by all
// joints, so they start and stop together with zero velocity and acceleration. Its duration
// keeps every joint within velocity_limit[i] * scaling. Sampled every `dt` seconds; the last
// sample is exactly `to` at the total duration. from == to gives one sample at t = 0.
// Scaling above 1 is taken as 1. Empty for mismatched sizes, non-finite values, a scaling or
// dt that is not positive, a non-positive velocity limit, or more than kMaxSamples samples.
TimedTrajectory timeJointMotion(const std::vector<double>& from, const std::vector<double>& to,
                                const std::vector<double>& velocity_limit, double scaling, double dt);

// Positions at time t (clamped to [0, duration]), linearly interpolated between samples.
// Empty for an empty trajectory.
std::vector<double> sampleAt(const TimedTrajectory& traj, double t);

}  // namespace cellwork_sim

#endif  // CELLWORK_SIM_JOINT_TRAJECTORY_H
