// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_SIM_ARM_KINEMATICS_H
#define CELLWORK_SIM_ARM_KINEMATICS_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <kdl/frames.hpp>

namespace cellwork_sim
{
struct JointLimits
{
  std::vector<double> lower, upper, velocity;
};

// Kinematics of one serial chain of a URDF: forward kinematics of any chain link and a
// joint-limited inverse kinematics (damped least squares with random restarts).
// After load(), every const member is safe to call from several threads at once.
class ArmKinematics
{
public:
  ArmKinematics() = default;
  ArmKinematics(const ArmKinematics& other);
  ArmKinematics& operator=(const ArmKinematics& other);

  // Builds the chain root..tip from a URDF document; false with *error set on failure, when
  // the previously loaded chain (if any) stays in use.
  bool load(const std::string& urdf_xml, const std::string& root, const std::string& tip, std::string* error);
  bool hasLink(const std::string& link) const;
  unsigned int joints() const;
  const std::vector<std::string>& jointNames() const;
  const JointLimits& limits() const;
  // False for a wrong size or any non-finite value as well.
  bool withinLimits(const std::vector<double>& q) const;

  // Pose of `link` (a chain link; default tip) in the root frame for joint positions q.
  // A wrong-size or non-finite q, or a link outside the chain, gives a frame full of NaN.
  KDL::Frame forward(const std::vector<double>& q, const std::string& link = "") const;

  enum class IkResult
  {
    Solved,
    NoSolution
  };
  // Joints within limits that put `link` (default tip) at `goal` (root frame) with a position
  // error below kPositionTolerance and an orientation error below kOrientationTolerance.
  // Starts from `seed` (clamped into the limits), then random restarts until `timeout_s`.
  // Among the solutions found the one nearest `seed` is returned; `solution` is left alone on
  // NoSolution. NoSolution also for a seed of the wrong size, non-finite input, a goal
  // rotation that is not a rotation, a timeout that is not finite, or `link` being the root.
  IkResult inverse(const KDL::Frame& goal, const std::vector<double>& seed, std::vector<double>& solution,
                   double timeout_s = 0.05, const std::string& link = "") const;

  // Restart points come from a generator seeded with this value and a call counter, so a
  // sequence of calls draws the same points; how many fit in the timeout depends on the machine.
  // Not to be called while another thread uses the object.
  void setRandomSeed(std::uint64_t seed);

  static constexpr double kPositionTolerance = 1e-5;
  static constexpr double kOrientationTolerance = 1e-4;

private:
  // A chain segment with its joint evaluated without KDL::Joint::pose, whose cache makes it
  // unsafe to share between threads.
  struct Segment
  {
    enum class Type { Fixed, Revolute, Prismatic } type;
    KDL::Vector axis, origin;  // in the segment's base frame
    KDL::Frame tip;
    int joint;  // index into q, -1 for a fixed segment
  };
  struct Workspace;

  // Number of chain segments from the root to `link` (0 for the root), -1 when not in the chain.
  int segmentsTo(const std::string& link) const;
  KDL::Frame segmentPose(const Segment& s, const double* q) const;
  KDL::Frame pose(const double* q, unsigned int segments) const;
  void poseAndJacobian(const double* q, unsigned int segments, Workspace& w) const;
  bool descend(const KDL::Frame& goal, unsigned int segments, double* q, Workspace& w) const;
  void clamp(double* q) const;

  std::string root_;
  std::vector<std::string> links_;  // child link of each segment, root first excluded
  std::vector<Segment> segments_;
  std::vector<double> reach_;  // reach_[k]: bound on the distance from the root of the end of k segments
  std::vector<std::string> joint_names_;
  JointLimits limits_;
  std::uint64_t random_seed_ = 0x5eedc0ffeeULL;
  mutable std::atomic<std::uint64_t> calls_{ 0 };
};

}  // namespace cellwork_sim

#endif  // CELLWORK_SIM_ARM_KINEMATICS_H
