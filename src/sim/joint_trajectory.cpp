#include "sim/joint_trajectory.h"

#include <algorithm>
#include <cmath>

namespace cellwork_sim
{
namespace
{
// s(u) = 10u^3 - 15u^4 + 6u^5 rises from 0 to 1 with its steepest slope, 15/8, at u = 1/2.
constexpr double kPeakSlope = 1.875;

double quintic(double u)
{
  return u * u * u * (10.0 + u * (-15.0 + 6.0 * u));
}

bool finite(const std::vector<double>& v)
{
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}
}  // namespace

TimedTrajectory timeJointMotion(const std::vector<double>& from, const std::vector<double>& to,
                                const std::vector<double>& velocity_limit, double scaling, double dt)
{
  TimedTrajectory traj;
  if (from.size() != to.size() || from.size() != velocity_limit.size() || !finite(from) || !finite(to) ||
      !finite(velocity_limit) || !(scaling > 0.0) || !(dt > 0.0) || !std::isfinite(dt))
    return traj;
  scaling = std::min(scaling, 1.0);

  double duration = 0.0;
  for (std::size_t i = 0; i < from.size(); ++i)
  {
    if (!(velocity_limit[i] > 0.0))
      return traj;
    duration = std::max(duration, kPeakSlope * std::fabs(to[i] - from[i]) / (velocity_limit[i] * scaling));
  }
  if (duration == 0.0)
  {
    traj.positions.push_back(to);
    traj.times.push_back(0.0);
    return traj;
  }
  const double steps = std::ceil(duration / dt);
  if (!std::isfinite(duration) || steps + 1.0 > static_cast<double>(kMaxSamples))
    return traj;

  const std::size_t count = static_cast<std::size_t>(steps);
  traj.positions.reserve(count + 1);
  traj.times.reserve(count + 1);
  std::vector<double> q(from.size());
  for (std::size_t k = 0; k < count; ++k)
  {
    const double t = static_cast<double>(k) * dt;
    // A sample just short of the end would make a step too short to tell its velocity.
    if (k > 0 && duration - t < 1e-6 * dt)
      break;
    const double s = quintic(t / duration);
    for (std::size_t i = 0; i < q.size(); ++i)
      q[i] = from[i] + s * (to[i] - from[i]);
    traj.positions.push_back(q);
    traj.times.push_back(t);
  }
  traj.positions.push_back(to);
  traj.times.push_back(duration);
  return traj;
}

std::vector<double> sampleAt(const TimedTrajectory& traj, double t)
{
  if (traj.times.empty() || traj.positions.size() != traj.times.size())
    return {};
  if (!(t > traj.times.front()))
    return traj.positions.front();
  if (t >= traj.times.back())
    return traj.positions.back();
  const std::size_t k =
      static_cast<std::size_t>(std::upper_bound(traj.times.begin(), traj.times.end(), t) - traj.times.begin());
  const double t0 = traj.times[k - 1], t1 = traj.times[k];
  const double w = (t - t0) / (t1 - t0);
  const std::vector<double>& a = traj.positions[k - 1];
  const std::vector<double>& b = traj.positions[k];
  std::vector<double> q(a.size());
  for (std::size_t i = 0; i < q.size(); ++i)
    q[i] = a[i] + w * (b[i] - a[i]);
  return q;
}

}  // namespace cellwork_sim
