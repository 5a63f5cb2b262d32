// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// IK success rate and solve times over random reachable poses, and the planning time of the
// cell's fixed goal. Usage: ik_benchmark_test [poses]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/arm_kinematics.h"
#include "sim/joint_trajectory.h"

namespace
{
using cellwork_sim::ArmKinematics;
using Clock = std::chrono::steady_clock;

// Seven joint angles in radians, one per joint from the base outwards. They serve as the fixed IK
// seed and as the start of the timed motion, so their count must match the chain that main loads.
const std::vector<double> kStart = { 0.0, -M_PI / 4, 0.0, -3 * M_PI / 4, 0.0, M_PI / 2, M_PI / 4 };
// In seconds: 0.005 appears as "5 ms limit" in the report. Only benchmarkPoses passes it;
// benchmarkPlanning runs with the default limit of inverse.
constexpr double kTimeout = 0.005;

double millisecondsSince(Clock::time_point start)
{
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<double> randomConfiguration(const ArmKinematics& kin, std::mt19937& rng)
{
  std::vector<double> q;
  for (unsigned int i = 0; i < kin.joints(); ++i)
    q.push_back(std::uniform_real_distribution<double>(kin.limits().lower[i], kin.limits().upper[i])(rng));
  return q;
}

// Checks a solution independently of the solver's own verdict: q goes back through forward
// kinematics and must land within both tolerances of the goal, with the joints inside their
// limits.
bool solves(const ArmKinematics& kin, const KDL::Frame& goal, const std::vector<double>& q)
{
  // diff yields the motion from the reached frame to the goal over unit time, so vel is the
  // position error and rot the rotation vector, whose norm is the error angle in radians.
  const KDL::Twist error = KDL::diff(kin.forward(q), goal);
  return kin.withinLimits(q) && error.vel.Norm() < ArmKinematics::kPositionTolerance &&
         error.rot.Norm() < ArmKinematics::kOrientationTolerance;
}

// Solves FK images of random in-limit configurations; the seed is kStart or another random one.
void benchmarkPoses(const ArmKinematics& kin, int poses, bool random_seed)
{
  // The fixed seed repeats the same poses from run to run. The two seeding modes share only their
  // first goal, because random seeds take extra draws from the same generator.
  std::mt19937 rng(2024);
  std::vector<double> times;
  int solved = 0;
  for (int n = 0; n < poses; ++n)
  {
    // Taking the goal from an in-limit configuration guarantees that a solution exists, so a
    // failure counts against the solver and not against the pose.
    const KDL::Frame goal = kin.forward(randomConfiguration(kin, rng));
    const std::vector<double> seed = random_seed ? randomConfiguration(kin, rng) : kStart;
    std::vector<double> q;
    const Clock::time_point start = Clock::now();
    const bool ok = kin.inverse(goal, seed, q, kTimeout) == ArmKinematics::IkResult::Solved;
    // Recorded before the check, so the time covers inverse alone. Failed attempts are recorded
    // too and weigh on the mean and p99.
    times.push_back(millisecondsSince(start));
    if (ok && solves(kin, goal, q))
      ++solved;
  }
  std::sort(times.begin(), times.end());
  const double mean = std::accumulate(times.begin(), times.end(), 0.0) / poses;
  // With 10000 poses this is index 9900 of the sorted times. Both the index and the divisions by
  // poses need at least one pose, which main ensures.
  const double p99 = times[std::min<std::size_t>(times.size() - 1, static_cast<std::size_t>(0.99 * poses))];
  std::printf("IK, seed %-13s %d poses, %.0f ms limit: success %.2f %%, mean %.3f ms, p99 %.3f ms\n",
              random_seed ? "random:" : "start pose:", poses, kTimeout * 1e3, 100.0 * solved / poses, mean, p99);
}

void benchmarkPlanning(const ArmKinematics& kin)
{
  const KDL::Frame goal(KDL::Rotation::Identity(), KDL::Vector(0.4, -0.4, 0.9));
  const int runs = 100;
  double total = 0.0, worst = 0.0, duration = 0.0;
  for (int n = 0; n < runs; ++n)
  {
    const Clock::time_point start = Clock::now();
    std::vector<double> q;
    if (kin.inverse(goal, kStart, q) != ArmKinematics::IkResult::Solved)
    {
      std::printf("planning: no IK solution for (0.4, -0.4, 0.9)\n");
      return;
    }
    // Timing the trajectory is part of the measured planning, so elapsed is read only after this
    // call.
    const cellwork_sim::TimedTrajectory traj = cellwork_sim::timeJointMotion(kStart, q, kin.limits().velocity, 1.0, 0.01);
    const double elapsed = millisecondsSince(start);
    total += elapsed;
    worst = std::max(worst, elapsed);
    duration = traj.times.back();
  }
  std::printf("planning (IK + timing) to (0.4, -0.4, 0.9) from the start pose: mean %.3f ms, max %.3f ms over %d runs"
              " (motion %.2f s at full speed)\n",
              total / runs, worst, runs, duration);
}
}  // namespace

int main(int argc, char** argv)
{
  // atoi gives 0 for text that is not a number, which becomes one pose here.
  const int poses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  std::ifstream in(CELLWORK_URDF);
  std::stringstream urdf;
  urdf << in.rdbuf();
  ArmKinematics kin;
  std::string error;
  if (!kin.load(urdf.str(), "panda_link0", "panda_link8", &error))
  {
    std::fprintf(stderr, "ik_benchmark_test: %s\n", error.c_str());
    return 1;
  }
  benchmarkPoses(kin, poses, false);
  benchmarkPoses(kin, poses, true);
  benchmarkPlanning(kin);
  return 0;
}
