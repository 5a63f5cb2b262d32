// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "sim/arm_kinematics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <kdl/chain.hpp>
#include <kdl/tree.hpp>
#include <kdl_parser/kdl_parser.hpp>
#include <urdf/model.h>

namespace cellwork_sim
{
namespace
{
using Clock = std::chrono::steady_clock;
using Vector6 = Eigen::Matrix<double, 6, 1>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Weight of orientation against position errors in the least-squares cost: about the
// distance at which the arm's rotational and translational errors balance.
constexpr double kOrientationWeight = 0.35;
// Damping added to the error-dependent term so that singular configurations stay well posed.
constexpr double kBaseDamping = 1e-5;
// Rejected trial steps count too, so this bounds the solver work of a descent and not only its
// progress.
constexpr int kMaxIterations = 80;
// A descent that gains less than this fraction of its cost over kStallIterations steps is in
// a local minimum or pinned at a limit: restarting elsewhere is cheaper than waiting.
constexpr double kStallGain = 0.05;
constexpr int kStallIterations = 6;

// splitmix64: tiny, fast and good enough to spread restarts over the joint space.
struct Random
{
  // Any start value works, zero included, because next() adds an odd constant before it mixes the
  // bits.
  std::uint64_t state;
  std::uint64_t next()
  {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // The top 53 bits, as many as a double's significand holds, divided by 2^53 give a fraction in
  // [0, 1). With lo equal to hi the result is lo.
  double uniform(double lo, double hi)
  {
    return lo + (hi - lo) * (static_cast<double>(next() >> 11) / 9007199254740992.0);
  }
};

// Failure value of forward(), which has no other way to report bad input. A caller has to test for
// it with isfinite, since NaN equals nothing, itself included.
KDL::Frame nanFrame()
{
  KDL::Frame f;
  f.p = KDL::Vector(kNaN, kNaN, kNaN);
  f.M = KDL::Rotation(kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN);
  return f;
}

bool finiteFrame(const KDL::Frame& f)
{
  for (int i = 0; i < 3; ++i)
  {
    if (!std::isfinite(f.p(i)))
      return false;
    for (int j = 0; j < 3; ++j)
      if (!std::isfinite(f.M(i, j)))
        return false;
  }
  return true;
}

// Columns must be orthonormal within 1e-6 and right-handed. The mirror diag(1, 1, -1) passes the
// first test, but x * y is (0, 0, 1) and its dot product with z is -1, so the last line rejects
// it.
bool isRotation(const KDL::Rotation& r)
{
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
    {
      double dot = 0.0;
      for (int k = 0; k < 3; ++k)
        dot += r(k, i) * r(k, j);
      // A NaN dot product slips through this comparison; the handedness test at the end then fails
      // on it.
      if (std::fabs(dot - (i == j ? 1.0 : 0.0)) > 1e-6)
        return false;
    }
  const KDL::Vector x = r.UnitX(), y = r.UnitY(), z = r.UnitZ();
  return KDL::dot(x * y, z) > 0.0;
}

// True for an empty vector, so callers compare the size separately.
bool allFinite(const std::vector<double>& v)
{
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

struct PoseError
{
  // Translation in rows 0 to 2, weighted rotation in rows 3 to 5: the same layout and weight as
  // the Jacobian's rows, which the solver relies on.
  Vector6 weighted;
  // The two norms are unweighted, for the tolerances; only the cost carries the orientation
  // weight.
  double position, orientation, cost;
};

PoseError poseError(const KDL::Frame& current, const KDL::Frame& goal)
{
  // The difference that takes current to goal, in root-frame axes like the Jacobian. An offset of
  // 0.01 with a rotation of 0.1 rad gives weighted parts 0.01 and 0.035, and a cost of 0.5 *
  // (0.0001 + 0.001225) = 0.00066.
  const KDL::Twist d = KDL::diff(current, goal);
  PoseError e;
  for (int i = 0; i < 3; ++i)
  {
    e.weighted(i) = d.vel(i);
    e.weighted(i + 3) = kOrientationWeight * d.rot(i);
  }
  e.position = d.vel.Norm();
  e.orientation = d.rot.Norm();
  e.cost = 0.5 * e.weighted.squaredNorm();
  return e;
}

bool converged(const PoseError& e)
{
  // A margin below the promised tolerances absorbs the rounding of a caller's own check.
  return e.position < 0.5 * ArmKinematics::kPositionTolerance &&
         e.orientation < 0.5 * ArmKinematics::kOrientationTolerance;
}

// Revolute and prismatic joints count alike, a radian as much as a metre. b needs at least as many
// entries as a.
double squaredDistance(const std::vector<double>& a, const std::vector<double>& b)
{
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
    s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}
}  // namespace

// Out-of-class definitions for C++14, where an odr-used static constexpr member needs one.
constexpr double ArmKinematics::kPositionTolerance;
constexpr double ArmKinematics::kOrientationTolerance;

// Scratch memory for one inverse() call, reused by all its descents so that restarts do not
// allocate these buffers again. Each call makes its own, so the const solver methods keep no
// scratch state in the object.
struct ArmKinematics::Workspace
{
  explicit Workspace(unsigned int n) : jacobian(6, n), axes(n), points(n), trial(n), step(n)
  {
  }
  Eigen::Matrix<double, 6, Eigen::Dynamic> jacobian;
  KDL::Frame end;
  std::vector<KDL::Vector> axes, points;  // joint axes and points on them, root frame
  std::vector<double> trial;
  Eigen::VectorXd step;
  Clock::time_point deadline;
};

ArmKinematics::ArmKinematics(const ArmKinematics& other)
{
  *this = other;
}

ArmKinematics& ArmKinematics::operator=(const ArmKinematics& other)
{
  if (this == &other)
    return *this;
  root_ = other.root_;
  links_ = other.links_;
  segments_ = other.segments_;
  reach_ = other.reach_;
  joint_names_ = other.joint_names_;
  limits_ = other.limits_;
  random_seed_ = other.random_seed_;
  // An atomic counter cannot be copied as a member, which is why the copy operations are written
  // by hand. A copy continues with the same seed and count, so its next restarts draw the same
  // numbers as the original's.
  calls_ = other.calls_.load();
  return *this;
}

// Everything is built in local variables and stored only after the last check, so a failed load
// leaves an earlier chain usable. The error pointer may be null.
bool ArmKinematics::load(const std::string& urdf_xml, const std::string& root, const std::string& tip,
                         std::string* error)
{
  auto fail = [&](const std::string& why) {
    if (error)
      *error = why;
    return false;
  };
  urdf::Model model;
  if (!model.initString(urdf_xml))
    return fail("the robot description is not a valid URDF document");
  KDL::Tree tree;
  if (!kdl_parser::treeFromUrdfModel(model, tree))
    return fail("the robot description cannot be turned into a kinematic tree");
  KDL::Chain chain;
  if (!tree.getChain(root, tip, chain))
    return fail("no chain from link \"" + root + "\" to link \"" + tip + "\"");

  std::vector<Segment> segments;
  std::vector<std::string> links, names;
  JointLimits limits;
  // Entry k bounds the distance from the root's origin to the end of the first k segments, so
  // there is one entry more than segments.
  std::vector<double> reach{ 0.0 };
  for (unsigned int k = 0; k < chain.getNrOfSegments(); ++k)
  {
    const KDL::Segment& kdl_segment = chain.getSegment(k);
    const KDL::Joint& kdl_joint = kdl_segment.getJoint();
    Segment s;
    s.axis = kdl_joint.JointAxis();
    s.origin = kdl_joint.JointOrigin();
    // KDL's frame to the tip includes the joint's origin; taking it out here keeps segmentPose
    // from applying it twice. With a joint origin and a tip both at 0.2 along z, this translation
    // becomes zero.
    s.tip = kdl_joint.pose(0.0).Inverse() * kdl_segment.getFrameToTip();
    s.joint = -1;
    double travel = 0.0;
    switch (kdl_joint.getType())
    {
      case KDL::Joint::Fixed:
        s.type = Segment::Type::Fixed;
        break;
      case KDL::Joint::RotAxis:
      case KDL::Joint::RotX:
      case KDL::Joint::RotY:
      case KDL::Joint::RotZ:
        s.type = Segment::Type::Revolute;
        break;
      // Any other KDL type is taken as a translation; the comparison with KDL's own pose below
      // rejects a type for which that does not hold.
      default:
        s.type = Segment::Type::Prismatic;
        break;
    }
    if (s.type != Segment::Type::Fixed)
    {
      const urdf::JointConstSharedPtr joint = model.getJoint(kdl_joint.getName());
      if (!joint)
        return fail("joint \"" + kdl_joint.getName() + "\" of the chain is not in the robot description");
      double lower = -M_PI, upper = M_PI, velocity = 0.0;
      // Continuous joints have no position limits; one turn covers every orientation.
      if (joint->type != urdf::Joint::CONTINUOUS)
      {
        if (!joint->limits)
          return fail("joint \"" + joint->name + "\" has no limits");
        lower = joint->limits->lower;
        upper = joint->limits->upper;
      }
      // A continuous joint may carry limits just for its velocity. Without them velocity stays 0
      // and the next check refuses the joint.
      if (joint->limits)
        velocity = joint->limits->velocity;
      // The negated comparisons also catch NaN. Equal lower and upper limits are accepted and hold
      // the joint at one value.
      if (!(lower <= upper) || !std::isfinite(lower) || !std::isfinite(upper) || !(velocity > 0.0))
        return fail("joint \"" + joint->name + "\" has invalid position or velocity limits");
      // Indices rise along the chain without gaps; inverse() relies on this to find the joints
      // that move a link.
      s.joint = static_cast<int>(names.size());
      names.push_back(joint->name);
      limits.lower.push_back(lower);
      limits.upper.push_back(upper);
      limits.velocity.push_back(velocity);
      // A slide limited to -0.1 .. 0.4 can add 0.4 to the reach, whichever way its axis points.
      if (s.type == Segment::Type::Prismatic)
        travel = std::max(std::fabs(lower), std::fabs(upper));
    }
    // The segment's end moves on a sphere around the joint origin (or along the axis).
    reach.push_back(reach.back() + s.origin.Norm() + (s.tip.p).Norm() + travel);
    segments.push_back(s);
    links.push_back(kdl_segment.getName());
  }

  // The segment poses below bypass KDL::Joint::pose and assume its default scale and offset;
  // make sure they agree with it.
  const std::vector<double> probe(names.size(), 0.3);
  // The probe is not zero because a differing scale would not show there: a scale of 2 would turn
  // 0.3 into 0.6.
  for (std::size_t k = 0; k < segments.size(); ++k)
  {
    const KDL::Frame mine = segmentPose(segments[k], probe.data());
    if (!KDL::Equal(mine, chain.getSegment(k).pose(0.3), 1e-9))
      return fail("segment \"" + links[k] + "\" has an unsupported joint type");
  }

  // A non-empty root also marks the object as loaded for segmentsTo(). The random seed and the
  // call count are left as they were.
  root_ = root;
  links_ = links;
  segments_ = segments;
  reach_ = reach;
  joint_names_ = names;
  limits_ = limits;
  if (error)
    error->clear();
  return true;
}

// An empty name is refused here, although segmentsTo() reads it as the whole chain.
bool ArmKinematics::hasLink(const std::string& link) const
{
  return !link.empty() && segmentsTo(link) >= 0;
}

unsigned int ArmKinematics::joints() const
{
  return static_cast<unsigned int>(joint_names_.size());
}

const std::vector<std::string>& ArmKinematics::jointNames() const
{
  return joint_names_;
}

const JointLimits& ArmKinematics::limits() const
{
  return limits_;
}

// The limits themselves count as inside, with no tolerance. Solutions of inverse() still pass,
// because clamp() sets a joint to exactly the stored limit.
bool ArmKinematics::withinLimits(const std::vector<double>& q) const
{
  if (q.size() != joints() || !allFinite(q))
    return false;
  for (std::size_t i = 0; i < q.size(); ++i)
    if (q[i] < limits_.lower[i] || q[i] > limits_.upper[i])
      return false;
  return true;
}

// Restarting the count makes the same sequence of inverse() calls draw the same restart points;
// how many of them are tried still depends on the time available.
void ArmKinematics::setRandomSeed(std::uint64_t seed)
{
  random_seed_ = seed;
  calls_ = 0;
}

// Returns how many segments to multiply to reach the link: 0 for the root, 2 for the second link
// of the chain, all for an empty name, and -1 for an unknown link or before a load.
int ArmKinematics::segmentsTo(const std::string& link) const
{
  if (root_.empty())
    return -1;
  if (link.empty())
    return static_cast<int>(segments_.size());
  if (link == root_)
    return 0;
  for (std::size_t k = 0; k < links_.size(); ++k)
    if (links_[k] == link)
      return static_cast<int>(k + 1);
  return -1;
}

// Segment pose as KDL computes it: the joint motion, then the fixed frame to the segment's end.
KDL::Frame ArmKinematics::segmentPose(const Segment& s, const double* q) const
{
  if (s.type == Segment::Type::Fixed)
    return s.tip;
  const double x = q[s.joint];
  // Turns about the line through the joint's origin; the tip frame comes last, so it is carried
  // along by the rotation.
  if (s.type == Segment::Type::Revolute)
    return KDL::Frame(KDL::Rotation::Rot2(s.axis, x), s.origin) * s.tip;
  return KDL::Frame(s.origin + s.axis * x) * s.tip;
}

// Unchecked: q needs a value for every joint in these segments. Zero segments give the identity,
// the root's own pose.
KDL::Frame ArmKinematics::pose(const double* q, unsigned int segments) const
{
  KDL::Frame f = KDL::Frame::Identity();
  for (unsigned int k = 0; k < segments; ++k)
    f = f * segmentPose(segments_[k], q);
  return f;
}

// Two passes are needed because a revolute column depends on the end position, known only once the
// whole chain is multiplied.
void ArmKinematics::poseAndJacobian(const double* q, unsigned int segments, Workspace& w) const
{
  // Joints beyond the last segment keep zero columns and so get a zero step in descend().
  w.jacobian.setZero();
  KDL::Frame f = KDL::Frame::Identity();
  for (unsigned int k = 0; k < segments; ++k)
  {
    const Segment& s = segments_[k];
    if (s.type != Segment::Type::Fixed)
    {
      // Taken before the segment's own motion is applied, which changes neither the direction of
      // its axis nor, for a revolute joint, the point on it.
      w.axes[s.joint] = f.M * s.axis;
      w.points[s.joint] = f * s.origin;
    }
    f = f * segmentPose(s, q);
  }
  w.end = f;
  for (unsigned int k = 0; k < segments; ++k)
  {
    const Segment& s = segments_[k];
    if (s.type == Segment::Type::Fixed)
      continue;
    const KDL::Vector& z = w.axes[s.joint];
    const bool revolute = s.type == Segment::Type::Revolute;
    // The * of two KDL vectors is the cross product: with the axis along z and the end 0.5 away
    // along x, the end moves at 0.5 along y per radian.
    const KDL::Vector v = revolute ? z * (f.p - w.points[s.joint]) : z;
    const KDL::Vector r = revolute ? z : KDL::Vector::Zero();
    for (int i = 0; i < 3; ++i)
    {
      w.jacobian(i, s.joint) = v(i);
      w.jacobian(i + 3, s.joint) = kOrientationWeight * r(i);
    }
  }
}

// A NaN passes through unchanged; descend() then rejects the step because its cost is NaN.
void ArmKinematics::clamp(double* q) const
{
  for (std::size_t i = 0; i < joint_names_.size(); ++i)
    q[i] = std::min(std::max(q[i], limits_.lower[i]), limits_.upper[i]);
}

// Levenberg-Marquardt with an error-dependent damping (Sugihara's choice: well posed near
// singularities, Gauss-Newton fast near the solution), projecting every step into the limits.
bool ArmKinematics::descend(const KDL::Frame& goal, unsigned int segments, double* q, Workspace& w) const
{
  // q is start and result at once, and must lie within the limits on entry. Only steps that lower
  // the cost are written to it, so it stays within them even when the descent fails.
  const unsigned int n = joints();
  poseAndJacobian(q, segments, w);
  PoseError e = poseError(w.end, goal);
  double boost = 1.0;
  double reference = e.cost;
  int since_reference = 0;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration)
  {
    if (converged(e))
      return true;
    // The clock is read on every fourth iteration only, and after the convergence test, so a
    // finished solution is not discarded. Even a timeout of zero leaves the seed three steps.
    if (iteration % 4 == 3 && Clock::now() > w.deadline)
      return false;
    // Solving in the six task dimensions keeps the system 6 by 6 for any number of joints and
    // gives the same step as damped least squares over the joints.
    Eigen::Matrix<double, 6, 6> a = w.jacobian * w.jacobian.transpose();
    // Always positive, so the matrix stays positive definite for the LDLT even in a singular pose.
    // A cost of 0.02 adds 0.02001 at boost 1 and 0.16008 at boost 8.
    a.diagonal().array() += boost * (e.cost + kBaseDamping);
    const Vector6 y = a.ldlt().solve(e.weighted);
    w.step.noalias() = w.jacobian.transpose() * y;
    for (unsigned int i = 0; i < n; ++i)
      w.trial[i] = q[i] + w.step(i);
    clamp(w.trial.data());
    // Only the pose is computed here: a rejected trial needs no Jacobian.
    const PoseError trial = poseError(pose(w.trial.data(), segments), goal);
    if (trial.cost < e.cost)
    {
      std::copy(w.trial.begin(), w.trial.end(), q);
      poseAndJacobian(q, segments, w);
      e = trial;
      // Eases off after a success, but never below 1: 8 becomes 2, then 1.
      boost = std::max(1.0, boost * 0.25);
    }
    else
    {
      // q and the Jacobian stay the same, so the next pass tries a shorter step from the same
      // point. From boost 1, nine rejections in a row pass the bound (8^9 is about 1.3e8), unless
      // the stall test ends the descent first.
      boost *= 8.0;
      if (boost > 1e8)
        return false;
    }
    if (++since_reference == kStallIterations)
    {
      // With a reference of 0.010 the cost must have come down to 0.0095. The last step may have
      // reached the goal with a small gain, hence the convergence test instead of a plain false.
      if (e.cost > (1.0 - kStallGain) * reference)
        return converged(e);
      reference = e.cost;
      since_reference = 0;
    }
  }
  // The step of the final iteration has not been tested at the top of the loop.
  return converged(e);
}

// Joint limits are not checked. An unknown link, a wrong number of joints or a value that is not
// finite gives the NaN frame.
KDL::Frame ArmKinematics::forward(const std::vector<double>& q, const std::string& link) const
{
  const int segments = segmentsTo(link);
  if (segments < 0 || q.size() != joints() || !allFinite(q))
    return nanFrame();
  return pose(q.data(), static_cast<unsigned int>(segments));
}

ArmKinematics::IkResult ArmKinematics::inverse(const KDL::Frame& goal, const std::vector<double>& seed,
                                               std::vector<double>& solution, double timeout_s,
                                               const std::string& link) const
{
  const Clock::time_point start = Clock::now();
  const int segments = segmentsTo(link);
  const unsigned int n = joints();
  // Bad input and an unreachable goal get the same answer. Zero segments means the root itself,
  // which no joint can move.
  if (segments <= 0 || n == 0 || seed.size() != n || !allFinite(seed) || !std::isfinite(timeout_s) ||
      !finiteFrame(goal) || !isRotation(goal.M))
    return IkResult::NoSolution;
  // Beyond the chain's reach no restart can help; answer at once instead of at the timeout.
  if (goal.p.Norm() > reach_[segments] + kPositionTolerance)
    return IkResult::NoSolution;

  Workspace w(n);
  // The clamp makes a negative timeout expire at once and keeps a huge one from overflowing the
  // clock's integer ticks.
  w.deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           std::min(std::max(timeout_s, 0.0), 3600.0)));
  // Joints beyond `link` do not move it: they keep the seed's values.
  unsigned int active = 0;
  // Fixed segments are skipped: joint indices 0, -1, 1 give 2 active joints.
  for (int k = 0; k < segments; ++k)
    if (segments_[k].joint >= 0)
      active = static_cast<unsigned int>(segments_[k].joint) + 1;

  // Working on a copy leaves solution untouched on failure and lets a caller pass one vector as
  // both seed and solution.
  std::vector<double> q = seed;
  clamp(q.data());
  const std::vector<double> clamped_seed = q;
  if (descend(goal, static_cast<unsigned int>(segments), q.data(), w))
  {
    solution = q;
    return IkResult::Solved;
  }

  // The seed's own descent leads to the nearest solution; random restarts find arbitrary ones,
  // so once one is found keep looking a little (as long again, at most three) for a nearer one.
  Random random{ random_seed_ ^ (0x9e3779b97f4a7c15ULL * (calls_.fetch_add(1) + 1)) };
  std::vector<double> best;
  double best_distance = std::numeric_limits<double>::infinity();
  int found = 0;
  Clock::time_point stop = w.deadline;
  for (Clock::time_point now = Clock::now(); now < stop; now = Clock::now())
  {
    // Resets every joint, so those beyond the link return the clamped seed's values.
    q = clamped_seed;
    for (unsigned int i = 0; i < active; ++i)
      q[i] = random.uniform(limits_.lower[i], limits_.upper[i]);
    if (!descend(goal, static_cast<unsigned int>(segments), q.data(), w))
      continue;
    const double distance = squaredDistance(q, clamped_seed);
    if (distance < best_distance)
    {
      best_distance = distance;
      best = q;
    }
    // The extra time equals the time since the call began, the seed's descent included: a first
    // solution at 12 ms moves the stop to 24 ms, or to the deadline if that is sooner.
    if (++found == 1)
    {
      now = Clock::now();
      stop = std::min(stop, now + (now - start));
    }
    if (found == 3)
      break;
  }
  if (found == 0)
    return IkResult::NoSolution;
  solution = best;
  return IkResult::Solved;
}

}  // namespace cellwork_sim
