// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "sim/cell_planner.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/tree.hpp>
#include <kdl_parser/kdl_parser.hpp>
#include <ros/console.h>

#include <cellwork/MoveItErrorCodes.h>

#include "sim/goal_check.h"
#include "sim/request_guard.h"

namespace cellwork_sim
{
namespace
{
using Codes = cellwork::MoveItErrorCodes;

// The pose reference frame must be rigidly attached to the base link, so that
// goals can be moved into the chain's root frame once and for all.
bool fixedTransform(const std::string& urdf_xml, const std::string& from, const std::string& to, KDL::Frame& out,
                    std::string* error)
{
  // The same frame needs no parsing of the URDF and no chain.
  if (from == to)
  {
    out = KDL::Frame::Identity();
    return true;
  }
  KDL::Tree tree;
  if (!kdl_parser::treeFromString(urdf_xml, tree))
  {
    *error = "robot_description cannot be parsed";
    return false;
  }
  KDL::Chain chain;
  if (!tree.getChain(from, to, chain))
  {
    *error = "no chain from pose reference frame '" + from + "' to base link '" + to + "'";
    return false;
  }
  // The chain counts only moving joints, so zero means that fixed joints alone connect the two
  // links.
  if (chain.getNrOfJoints() != 0)
  {
    *error = "pose reference frame '" + from + "' moves relative to base link '" + to + "'";
    return false;
  }
  // With no joints the empty array is the full input. The result is the pose of `to` in `from`, so
  // it takes base coordinates into the reference frame.
  KDL::ChainFkSolverPos_recursive fk(chain);
  KDL::JntArray none(0);
  if (fk.JntToCart(none, out) < 0)
  {
    *error = "cannot compute the transform from '" + from + "' to '" + to + "'";
    return false;
  }
  return true;
}

// Velocities or accelerations of a given trajectory: every point carries one finite value per
// joint, or none does (then `out` stays empty). False for anything in between.
bool derivatives(const trajectory_msgs::JointTrajectory& trajectory,
                 std::vector<double> trajectory_msgs::JointTrajectoryPoint::*field, std::size_t joints,
                 std::vector<std::vector<double>>& out)
{
  out.clear();
  // The member pointer lets one function serve both velocities and accelerations. A single filled
  // point makes this false, and then the loop below demands values on every point.
  const bool none = std::all_of(trajectory.points.begin(), trajectory.points.end(),
                                [field](const trajectory_msgs::JointTrajectoryPoint& p) { return (p.*field).empty(); });
  if (none)
    return true;
  for (const auto& point : trajectory.points)
  {
    const std::vector<double>& values = point.*field;
    const bool finite = std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
    // `out` may already hold the rows of earlier points here; the caller drops the whole
    // trajectory on false.
    if (values.size() != joints || !finite)
      return false;
    out.push_back(values);
  }
  return true;
}

// Rounding of the given times and values must not refuse a trajectory planned right at the limits.
bool beyond(double value, double limit)
{
  // The relative part covers rounding of large values, the absolute part keeps some slack when the
  // limit is near zero. A limit of 2 lets through values up to about 2.000002.
  return std::fabs(value) > limit * (1.0 + 1e-6) + 1e-9;
}

// Empty when the velocities of every sample, the velocity changes between samples (which bound
// the accelerations estimated where the trajectory gives none) and the accelerations are within
// the limits.
std::string checkDynamics(const TimedTrajectory& t, const std::vector<std::string>& joints,
                          const std::vector<double>& velocity, double acceleration)
{
  const auto at = [&joints](const char* what, std::size_t j, std::size_t i) {
    return std::string(what) + " of joint '" + joints[j] + "' at point " + std::to_string(i);
  };
  const std::string bound = " exceeds the acceleration bound of " + std::to_string(acceleration) + " rad/s^2";
  // Rows are indexed by sample and then joint, so velocities and accelerations must both be filled
  // for every time before this is called.
  for (std::size_t i = 0; i < t.times.size(); ++i)
    for (std::size_t j = 0; j < velocity.size(); ++j)
      if (beyond(t.velocities[i][j], velocity[j]))
        return at("velocity", j, i) + " exceeds the velocity limit of " + std::to_string(velocity[j]) + " rad/s";
  // Given accelerations may be small while the velocities jump, so the jump is tested on its own.
  // At a bound of 5 rad/s^2 and 0.1 s between samples, a joint's velocity may change by 0.5 rad/s.
  // A single sample has no change to test.
  for (std::size_t i = 1; i < t.times.size(); ++i)
    for (std::size_t j = 0; j < velocity.size(); ++j)
      if (beyond(t.velocities[i][j] - t.velocities[i - 1][j], acceleration * (t.times[i] - t.times[i - 1])))
        return at("velocity change", j, i) + bound;
  for (std::size_t i = 0; i < t.times.size(); ++i)
    for (std::size_t j = 0; j < velocity.size(); ++j)
      if (beyond(t.accelerations[i][j], acceleration))
        return at("acceleration", j, i) + bound;
  return std::string();
}

// KDL takes the quaternion as given without scaling it, so pass a pose that checkPoseGoal() has
// already brought to unit length.
KDL::Frame toFrame(const geometry_msgs::Pose& p)
{
  return KDL::Frame(KDL::Rotation::Quaternion(p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w),
                    KDL::Vector(p.position.x, p.position.y, p.position.z));
}

}  // namespace

// Before C++17 a static constexpr member needs this definition as soon as it is odr-used, for
// example when bound to a const reference.
constexpr double CellPlanner::kStartTolerance;

// The settings are stored before they are checked, so after a false return config_ already holds
// the new ones while other members may still be from an earlier load.
bool CellPlanner::load(const std::string& urdf_xml, const GroupConfig& config, std::string* error)
{
  config_ = config;
  // An empty name selects the default: the tip for the end effector, and the base link for the
  // pose reference frame, which makes reference_to_base_ the identity.
  if (config_.end_effector_link.empty())
    config_.end_effector_link = config_.tip_link;
  if (config_.pose_reference_frame.empty())
    config_.pose_reference_frame = config_.base_link;
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(config_.velocity_scaling > 0.0 && config_.velocity_scaling <= 1.0))
  {
    *error = "velocity_scaling must be in (0, 1]";
    return false;
  }
  if (!(config_.ik_timeout > 0.0))
  {
    *error = "ik_timeout must be positive";
    return false;
  }
  // NaN fails the first test and infinity the second.
  if (!(config_.max_acceleration > 0.0) || !std::isfinite(config_.max_acceleration))
  {
    *error = "max_acceleration must be positive";
    return false;
  }
  std::string why;
  // The link, joint name and limit checks below ask kinematics_, so the chain has to be loaded
  // first.
  if (!kinematics_.load(urdf_xml, config_.base_link, config_.tip_link, &why))
  {
    *error = "chain '" + config_.base_link + "' to '" + config_.tip_link + "': " + why;
    return false;
  }
  if (!kinematics_.hasLink(config_.end_effector_link))
  {
    *error = "end-effector link '" + config_.end_effector_link + "' is not in the chain";
    return false;
  }
  if (!fixedTransform(urdf_xml, config_.pose_reference_frame, config_.base_link, reference_to_base_, error))
    return false;

  // Values are looked up by name and stored in chain order, the order that every joint vector
  // passed to kinematics_ must have.
  initial_.clear();
  for (const auto& joint : kinematics_.jointNames())
  {
    const auto it = config_.initial_positions.find(joint);
    if (it == config_.initial_positions.end())
    {
      *error = "initial_positions has no value for joint '" + joint + "'";
      return false;
    }
    initial_.push_back(it->second);
  }
  // Every chain joint was found above, so a differing size can only mean extra names, such as 8
  // entries for a 7-joint chain.
  if (config_.initial_positions.size() != initial_.size())
  {
    *error = "initial_positions names joints outside the chain";
    return false;
  }
  // Also refuses non-finite values.
  if (!kinematics_.withinLimits(initial_))
  {
    *error = "initial_positions are outside the joint limits";
    return false;
  }
  return true;
}

// forward() answers in the base link's frame; the product moves that into the pose reference
// frame, the one goals are given in. An empty link means the chain's tip here, not the configured
// end effector.
KDL::Frame CellPlanner::linkPose(const std::vector<double>& q, const std::string& link) const
{
  return reference_to_base_ * kinematics_.forward(q, link);
}

// Timing wraps solve() from outside so that each of its early returns gets a planning time as
// well. The steady clock is not affected by changes of the system time.
PlanOutcome CellPlanner::plan(const std::string& group, const std::string& link, const geometry_msgs::Pose& pose,
                              const std::vector<double>& from, double dt) const
{
  const auto started = std::chrono::steady_clock::now();
  PlanOutcome out = solve(group, link, pose, from, dt);
  out.planning_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return out;
}

// Cheap checks of the request come first, then inverse kinematics, which may use up its whole
// timeout, and last the timing of the motion. `from` is both the start of the motion and the seed
// of the search.
PlanOutcome CellPlanner::solve(const std::string& group, const std::string& link, const geometry_msgs::Pose& pose,
                               const std::vector<double>& from, double dt) const
{
  PlanOutcome out;
  // The goal is cleared because timing can fail after inverse kinematics has already filled it; a
  // failed outcome carries no joint goal.
  const auto fail = [&out](int code, const std::string& message) {
    out.code = code;
    out.message = message;
    out.goal.clear();
    return out;
  };
  const std::string ee = link.empty() ? config_.end_effector_link : link;
  // The name comes from the request and is clipped for the message. Past this test it equals the
  // configured name, so later messages use it whole.
  if (group != config_.name)
    return fail(Codes::INVALID_GROUP_NAME, "unknown planning group '" + clipText(group) + "'");
  if (!kinematics_.hasLink(ee))
    return fail(Codes::INVALID_LINK_NAME, "link '" + clipText(ee) + "' is not in group '" + group + "'");

  geometry_msgs::Pose goal;
  // `goal` receives the pose to use from here on; `pose` may still have an orientation that is not
  // of unit length.
  const PoseCheck check = checkPoseGoal(pose, goal);
  if (check == PoseCheck::Invalid)
    return fail(Codes::INVALID_GOAL_CONSTRAINTS, "goal pose has a non-finite value or a zero-length orientation");
  if (check == PoseCheck::Normalised)
    ROS_WARN_NAMED(kServerLogger, "Goal orientation is not a unit quaternion; normalised it");

  // reference_to_base_ is the base's pose in the reference frame, so its inverse takes the goal
  // into the chain's root frame. With the base 0.5 m above the reference origin and not rotated, a
  // goal at z = 0.8 becomes z = 0.3.
  const KDL::Frame target = reference_to_base_.Inverse() * toFrame(goal);
  // Measured from the base link's origin to the target of the link being moved. Testing it first
  // spares the search for a goal that is refused anyway; a limit of zero or less turns it off.
  if (config_.max_reach > 0.0 && target.p.Norm() > config_.max_reach)
    return fail(Codes::NO_IK_SOLUTION, "goal is " + std::to_string(target.p.Norm()) + " m from '" +
                                           config_.base_link + "', beyond the reach limit of " +
                                           std::to_string(config_.max_reach) + " m");
  // Seeding with the start state favours the solution nearest to it and so a short motion. A start
  // of the wrong size or with non-finite values ends here too, as no solution.
  if (kinematics_.inverse(target, from, out.goal, config_.ik_timeout, ee) != ArmKinematics::IkResult::Solved)
    return fail(Codes::NO_IK_SOLUTION, "no inverse kinematics solution within the joint limits");

  out.trajectory = timeJointMotion(from, out.goal, kinematics_.limits().velocity, config_.velocity_scaling, dt,
                                   config_.max_acceleration);
  // An empty trajectory is how a failed timing shows, and back() below needs at least one sample.
  if (out.trajectory.positions.empty())
    return fail(Codes::PLANNING_FAILED, "cannot time a motion from the current state to the solution");
  // Execution ends where the trajectory ends: make that exactly the solution.
  out.trajectory.positions.back() = out.goal;
  out.code = Codes::SUCCESS;
  return out;
}

// Copies the points while checking them, then fills in missing derivatives, checks the dynamics
// and compares the start with the current state. Any failure empties the trajectory, so a partly
// copied one is not returned.
PlanOutcome CellPlanner::checkTrajectory(const std::string& group, const trajectory_msgs::JointTrajectory& trajectory,
                                         const std::vector<double>& current) const
{
  PlanOutcome out;
  const auto fail = [&out](int code, const std::string& message) {
    out.code = code;
    out.message = message;
    out.trajectory = TimedTrajectory();
    return out;
  };
  if (group != config_.name)
    return fail(Codes::INVALID_GROUP_NAME, "unknown planning group '" + clipText(group) + "'");
  // Tested before any point is read or copied, which bounds the work and memory a request can
  // cost.
  if (trajectory.points.size() > kMaxTrajectoryPoints)
    return fail(Codes::INVALID_MOTION_PLAN, "trajectory has " + std::to_string(trajectory.points.size()) +
                                                " points, more than " + std::to_string(kMaxTrajectoryPoints));
  // The order must match as well as the names, because positions are used by index from here on
  // without being remapped.
  if (trajectory.joint_names != kinematics_.jointNames())
    return fail(Codes::INVALID_MOTION_PLAN, "trajectory joints are not the joints of group '" + group + "' in order");

  const std::vector<double>& velocity = kinematics_.limits().velocity;
  // Times are shifted to start at zero: stamps of 0.5 and 0.7 s become 0 and 0.2 s. front() needs
  // a point, and the empty case is refused after the loop.
  const double t0 = trajectory.points.empty() ? 0.0 : trajectory.points.front().time_from_start.toSec();
  for (std::size_t i = 0; i < trajectory.points.size(); ++i)
  {
    const auto& point = trajectory.points[i];
    const double t = point.time_from_start.toSec() - t0;
    // This also refuses a wrong number of positions, so the per-joint indexing below stays in
    // range.
    if (!kinematics_.withinLimits(point.positions))
      return fail(Codes::INVALID_MOTION_PLAN, "point " + std::to_string(i) + " is outside the joint limits");
    if (i > 0)
    {
      const double step = t - out.trajectory.times.back();
      // Equal times are refused along with decreasing ones.
      if (!(step > 0.0))
        return fail(Codes::INVALID_MOTION_PLAN, "times of the points do not increase at point " + std::to_string(i));
      const std::vector<double>& previous = out.trajectory.positions.back();
      // The mean velocity between two points is tested whatever velocities the message states. At
      // a limit of 2 rad/s and a step of 0.1 s a joint may move 0.2 rad, plus a little for
      // rounding.
      for (std::size_t j = 0; j < previous.size(); ++j)
        if (std::fabs(point.positions[j] - previous[j]) > velocity[j] * step * (1.0 + 1e-6))
          return fail(Codes::INVALID_MOTION_PLAN,
                      "joint '" + kinematics_.jointNames()[j] + "' exceeds its velocity limit before point " +
                          std::to_string(i));
    }
    out.trajectory.positions.push_back(point.positions);
    out.trajectory.times.push_back(t);
  }
  if (out.trajectory.positions.empty())
    return fail(Codes::INVALID_MOTION_PLAN, "trajectory has no points");
  TimedTrajectory& timed = out.trajectory;
  const std::size_t joints = kinematics_.jointNames().size();
  if (!derivatives(trajectory, &trajectory_msgs::JointTrajectoryPoint::velocities, joints, timed.velocities) ||
      !derivatives(trajectory, &trajectory_msgs::JointTrajectoryPoint::accelerations, joints, timed.accelerations))
    return fail(Codes::INVALID_MOTION_PLAN,
                "velocities and accelerations must be finite, one per joint on every point or on none");
  // Joint states along the motion carry velocities: estimate what the trajectory leaves out.
  if (timed.velocities.empty())
    timed.velocities = timeDerivative(timed.positions, timed.times);
  // Has to follow the velocities, since it differentiates them, whether they were given or just
  // estimated.
  if (timed.accelerations.empty())
    timed.accelerations = timeDerivative(timed.velocities, timed.times);
  // Both tables now have a row for every point, as the check requires.
  const std::string why = checkDynamics(timed, kinematics_.jointNames(), velocity, config_.max_acceleration);
  if (!why.empty())
    return fail(Codes::INVALID_MOTION_PLAN, why);

  const std::vector<double>& first = out.trajectory.positions.front();
  // A current state of another size cannot be compared; infinity makes the tolerance test below
  // refuse it.
  double deviation = current.size() == first.size() ? 0.0 : INFINITY;
  // The largest difference of any single joint counts, not a sum over the joints.
  for (std::size_t j = 0; j < first.size() && j < current.size(); ++j)
    deviation = std::max(deviation, std::fabs(first[j] - current[j]));
  if (deviation > kStartTolerance)
    return fail(Codes::INVALID_ROBOT_STATE, "trajectory starts " + std::to_string(deviation) +
                                                " rad away from the current state");
  out.goal = out.trajectory.positions.back();
  out.code = Codes::SUCCESS;
  return out;
}

// Velocities, accelerations and times are read at every index of positions, so all four must have
// the same length. `joints` must be in the order of the values in each row.
trajectory_msgs::JointTrajectory toTrajectoryMsg(const std::vector<std::string>& joints, const TimedTrajectory& traj)
{
  trajectory_msgs::JointTrajectory msg;
  msg.joint_names = joints;
  for (std::size_t i = 0; i < traj.positions.size(); ++i)
  {
    trajectory_msgs::JointTrajectoryPoint point;
    point.positions = traj.positions[i];
    point.velocities = traj.velocities[i];
    point.accelerations = traj.accelerations[i];
    point.time_from_start = ros::Duration(traj.times[i]);
    msg.points.push_back(point);
  }
  return msg;
}

}  // namespace cellwork_sim
