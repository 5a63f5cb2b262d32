// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include <cellwork/MoveItErrorCodes.h>

#include "sim/cell_planner.h"
#include "sim/goal_check.h"

namespace cellwork_sim
{
namespace
{
using Codes = cellwork::MoveItErrorCodes;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Sample period in seconds handed to the planner, and the spacing of the points that
// holdAtTheEnd() adds.
constexpr double kDt = 0.01;

// Quaternion order is x, y, z, w, so the identity ends in 1.
geometry_msgs::Pose pose(double x, double y, double z, double qx, double qy, double qz, double qw)
{
  geometry_msgs::Pose p;
  p.position.x = x;
  p.position.y = y;
  p.position.z = z;
  p.orientation.x = qx;
  p.orientation.y = qy;
  p.orientation.z = qz;
  p.orientation.w = qw;
  return p;
}

TEST(CheckPoseGoal, ClassifiesAndNormalises)
{
  // Each component of a quaternion with two equal parts, the expected result for the "huge finite"
  // row. Squaring 1e200 overflows to infinity, so a plain square root of the sum of squares would
  // not get there.
  const double h = std::sqrt(0.5);
  struct Case
  {
    const char* name;
    geometry_msgs::Pose in;
    PoseCheck expected;
    double qx, qy, qz, qw;  // expected orientation when not Invalid
  };
  // Four halves have squares adding up to 1, so that row is already a unit quaternion. -0.5 must
  // become -1: normalising keeps the sign. A length of 1e-12 is not zero, but it is too small to
  // tell a direction from rounding noise and counts as invalid.
  const Case cases[] = {
    { "identity", pose(0.4, -0.4, 0.9, 0, 0, 0, 1), PoseCheck::Valid, 0, 0, 0, 1 },
    { "unit", pose(0, 0, 0, 0.5, 0.5, 0.5, 0.5), PoseCheck::Valid, 0.5, 0.5, 0.5, 0.5 },
    { "scaled identity", pose(0, 0, 0, 0, 0, 0, 2), PoseCheck::Normalised, 0, 0, 0, 1 },
    { "negative scale", pose(0, 0, 0, 0, 0, -0.5, 0), PoseCheck::Normalised, 0, 0, -1, 0 },
    { "huge finite", pose(0, 0, 0, 1e200, 0, 0, 1e200), PoseCheck::Normalised, h, 0, 0, h },
    { "zero quaternion", pose(0.4, 0, 0.5, 0, 0, 0, 0), PoseCheck::Invalid, 0, 0, 0, 0 },
    { "rounding-noise quaternion", pose(0.4, 0, 0.5, 1e-12, 0, 0, 0), PoseCheck::Invalid, 0, 0, 0, 0 },
    { "NaN orientation", pose(0.4, 0, 0.5, 0, 0, 0, kNaN), PoseCheck::Invalid, 0, 0, 0, 0 },
    { "infinite orientation", pose(0.4, 0, 0.5, kInf, 0, 0, 1), PoseCheck::Invalid, 0, 0, 0, 0 },
    { "NaN position", pose(kNaN, 0, 0.5, 0, 0, 0, 1), PoseCheck::Invalid, 0, 0, 0, 0 },
    { "infinite position", pose(0.4, 0, -kInf, 0, 0, 0, 1), PoseCheck::Invalid, 0, 0, 0, 0 },
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Filled with nines so that a field checkPoseGoal() forgets to write shows up.
    geometry_msgs::Pose out = pose(9, 9, 9, 9, 9, 9, 9);
    ASSERT_EQ(checkPoseGoal(c.in, out), c.expected);
    // For an invalid goal only the verdict counts; the contents of `out` are not checked.
    if (c.expected == PoseCheck::Invalid)
      continue;
    // Exact comparison: normalising may touch the orientation but not the position.
    EXPECT_EQ(out.position, c.in.position);
    EXPECT_NEAR(out.orientation.x, c.qx, 1e-12);
    EXPECT_NEAR(out.orientation.y, c.qy, 1e-12);
    EXPECT_NEAR(out.orientation.z, c.qz, 1e-12);
    EXPECT_NEAR(out.orientation.w, c.qw, 1e-12);
  }
}

std::string readUrdf()
{
  std::ifstream in(CELLWORK_URDF);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A complete configuration that loads; tests change single fields of a copy. With a velocity
// scaling of 0.5, a joint limited to 2.175 rad/s may move at 1.0875 rad/s. The base is panda_link0
// while goals are given in world, which only matters once the two frames differ.
GroupConfig pandaArm()
{
  GroupConfig g;
  g.name = "panda_arm";
  g.base_link = "panda_link0";
  g.tip_link = "panda_link8";
  g.end_effector_link = "panda_link8";
  g.pose_reference_frame = "world";
  g.velocity_scaling = 0.5;
  g.initial_positions = { { "panda_joint1", 0.0 },         { "panda_joint2", -M_PI / 4 },
                          { "panda_joint3", 0.0 },         { "panda_joint4", -3 * M_PI / 4 },
                          { "panda_joint5", 0.0 },         { "panda_joint6", M_PI / 2 },
                          { "panda_joint7", M_PI / 4 } };
  return g;
}

TEST(CellPlannerLoad, RejectsBrokenGroups)
{
  struct Case
  {
    const char* name;
    // Lambdas without captures convert to plain function pointers, which keeps the table a simple
    // array.
    void (*edit)(GroupConfig&);
    // The message has to name the offending item, so that a failure for some other reason does not
    // pass for the expected one.
    const char* error_part;
  };
  const Case cases[] = {
    { "unknown base link", [](GroupConfig& g) { g.base_link = "panda_base"; }, "panda_base" },
    { "end effector outside the chain", [](GroupConfig& g) { g.end_effector_link = "panda_hand"; }, "panda_hand" },
    { "moving reference frame", [](GroupConfig& g) { g.pose_reference_frame = "panda_link3"; }, "panda_link3" },
    { "missing initial position", [](GroupConfig& g) { g.initial_positions.erase("panda_joint4"); },
      "panda_joint4" },
    { "initial position of a foreign joint", [](GroupConfig& g) { g.initial_positions["finger"] = 0.0; },
      "outside the chain" },
    { "initial positions beyond limits", [](GroupConfig& g) { g.initial_positions["panda_joint4"] = 0.5; },
      "limits" },
    { "zero velocity scaling", [](GroupConfig& g) { g.velocity_scaling = 0.0; }, "velocity_scaling" },
    { "NaN IK timeout", [](GroupConfig& g) { g.ik_timeout = kNaN; }, "ik_timeout" },
  };
  const std::string urdf = readUrdf();
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Every case starts from the valid group, so its edit is the only defect.
    GroupConfig g = pandaArm();
    c.edit(g);
    CellPlanner planner;
    std::string error;
    EXPECT_FALSE(planner.load(urdf, g, &error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
  // The counterpart to the cases above: the same group without an edit loads, so the failures came
  // from the edits.
  CellPlanner planner;
  std::string error;
  EXPECT_TRUE(planner.load(urdf, pandaArm(), &error)) << error;
}

// Holds a loaded planner and the joint positions its plans start from. SetUp() uses the standard
// group; a test that needs another configuration or URDF calls load() again.
class CellPlannerTest : public ::testing::Test
{
protected:
  void load(const GroupConfig& g, const std::string& urdf)
  {
    std::string error;
    ASSERT_TRUE(planner_.load(urdf, g, &error)) << error;
    // Taken from the planner after each load, so start_ follows the planner's own joint order and
    // the current configuration.
    start_ = planner_.initialPositions();
  }
  void SetUp() override { load(pandaArm(), readUrdf()); }

  // A successful outcome starts at `start_`, ends exactly at the solution, which puts
  // `link` at `goal`, and keeps every joint within its scaled velocity limit.
  void expectMotionTo(const PlanOutcome& out, const std::string& link, const geometry_msgs::Pose& goal,
                      double scaling)
  {
    // Ends just this helper. It guards the accesses below, since a rejected outcome has an empty
    // trajectory.
    ASSERT_EQ(out.code, Codes::SUCCESS) << out.message;
    const TimedTrajectory& t = out.trajectory;
    ASSERT_FALSE(t.positions.empty());
    // Both ends are compared exactly: execution must begin where the arm stands and finish on the
    // solution itself, not on a sample close to it.
    EXPECT_EQ(t.positions.front(), start_);
    EXPECT_EQ(t.positions.back(), out.goal);
    const KDL::Frame reached = planner_.linkPose(out.goal, link);
    EXPECT_NEAR(reached.p.x(), goal.position.x, 1e-5);
    EXPECT_NEAR(reached.p.y(), goal.position.y, 1e-5);
    EXPECT_NEAR(reached.p.z(), goal.position.z, 1e-5);
    double qx, qy, qz, qw;
    reached.M.GetQuaternion(qx, qy, qz, qw);
    // The dot product of two unit quaternions is the cosine of half the angle between them. Its
    // absolute value is used because q and -q are the same rotation. A deviation of 1e-8
    // corresponds to about 0.00028 rad.
    const double dot = qx * goal.orientation.x + qy * goal.orientation.y + qz * goal.orientation.z +
                       qw * goal.orientation.w;
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-8);
    const std::vector<double> velocity = { 2.175, 2.175, 2.175, 2.175, 2.61, 2.61, 2.61 };
    // Checks the mean speed between neighbouring samples, so it starts at the second one. With a
    // scaling of 0.5, joint 1 may cover 0.010875 rad in a 0.01 s step; the factor 1.001 leaves
    // room for rounding.
    for (std::size_t i = 1; i < t.positions.size(); ++i)
      for (std::size_t j = 0; j < velocity.size(); ++j)
        ASSERT_LE(std::fabs(t.positions[i][j] - t.positions[i - 1][j]) / (t.times[i] - t.times[i - 1]),
                  velocity[j] * scaling * 1.001)
            << "sample " << i << " joint " << j;
    // The acceleration bound applies as configured and is not multiplied by `scaling`.
    const double bound = planner_.config().max_acceleration;
    for (std::size_t i = 0; i < t.accelerations.size(); ++i)
      for (std::size_t j = 0; j < velocity.size(); ++j)
        ASSERT_LE(std::fabs(t.accelerations[i][j]), bound * (1 + 1e-9)) << "sample " << i << " joint " << j;
  }

  CellPlanner planner_;
  std::vector<double> start_;
};

TEST_F(CellPlannerTest, RejectedGoalsCarryTheirCode)
{
  struct Case
  {
    const char* name;
    std::string group, link;
    geometry_msgs::Pose goal;
    int code;
  };
  // An empty group name is an error, whereas an empty link stands for the end effector, as the
  // "zero quaternion" and "out of reach" rows rely on. Those rows differ from a valid request in
  // the goal alone.
  const Case cases[] = {
    { "unknown group", "panda_hand", "", pose(0.4, -0.4, 0.9, 0, 0, 0, 1), Codes::INVALID_GROUP_NAME },
    { "empty group", "", "", pose(0.4, -0.4, 0.9, 0, 0, 0, 1), Codes::INVALID_GROUP_NAME },
    { "unknown link", "panda_arm", "panda_hand", pose(0.4, -0.4, 0.9, 0, 0, 0, 1), Codes::INVALID_LINK_NAME },
    { "zero quaternion", "panda_arm", "", pose(0.4, -0.4, 0.9, 0, 0, 0, 0), Codes::INVALID_GOAL_CONSTRAINTS },
    { "NaN quaternion", "panda_arm", "", pose(0.4, -0.4, 0.9, kNaN, 0, 0, 1), Codes::INVALID_GOAL_CONSTRAINTS },
    { "out of reach", "panda_arm", "", pose(2.0, 0, 0.5, 0, 0, 0, 1), Codes::NO_IK_SOLUTION },
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const PlanOutcome out = planner_.plan(c.group, c.link, c.goal, start_, kDt);
    EXPECT_EQ(out.code, c.code) << out.message;
    // A rejection must not carry anything that could be executed by a caller who overlooks the
    // code.
    EXPECT_TRUE(out.trajectory.positions.empty());
    EXPECT_TRUE(out.goal.empty());
  }
}

TEST_F(CellPlannerTest, PlansToPosesOfChainLinks)
{
  const geometry_msgs::Pose fixed_goal = pose(0.4, -0.4, 0.9, 0, 0, 0, 1);
  expectMotionTo(planner_.plan("panda_arm", "", fixed_goal, start_, kDt), "panda_link8", fixed_goal, 0.5);

  // A pose the arm can take is reachable for an intermediate link too.
  const std::vector<double> other = { 0.3, -0.2, 0.4, -2.0, 0.2, 1.8, 0.5 };
  // Computed from a joint configuration, so a solution is known to exist for this link.
  const geometry_msgs::Pose link7_goal = toPose(planner_.linkPose(other, "panda_link7"));
  expectMotionTo(planner_.plan("panda_arm", "panda_link7", link7_goal, start_, kDt), "panda_link7", link7_goal, 0.5);
}

TEST_F(CellPlannerTest, NonUnitOrientationPlansLikeItsNormalisedForm)
{
  const geometry_msgs::Pose scaled = pose(0.4, -0.4, 0.9, 0, 0, 0, 3);
  const PlanOutcome out = planner_.plan("panda_arm", "", scaled, start_, kDt);
  // The expected pose has w = 1. With the goal's own w = 3, the dot product in expectMotionTo()
  // would come to 3 instead of 1.
  expectMotionTo(out, "panda_link8", pose(0.4, -0.4, 0.9, 0, 0, 0, 1), 0.5);
}

TEST_F(CellPlannerTest, StartingAtTheGoalGivesOneSample)
{
  const geometry_msgs::Pose here = toPose(planner_.linkPose(start_, "panda_link8"));
  const PlanOutcome out = planner_.plan("panda_arm", "", here, start_, kDt);
  ASSERT_EQ(out.code, Codes::SUCCESS) << out.message;
  // Even with no distance to cover there has to be a sample, because the end of the motion is read
  // from the last one.
  ASSERT_GE(out.trajectory.positions.size(), 1u);
  EXPECT_EQ(out.trajectory.positions.back(), out.goal);
  for (std::size_t j = 0; j < start_.size(); ++j)
    EXPECT_NEAR(out.goal[j], start_[j], 1e-3);
}

TEST_F(CellPlannerTest, ReachLimitRejectsOnlyFartherGoals)
{
  GroupConfig g = pandaArm();
  // The first goal is sqrt(0.16 + 0.16 + 0.81), about 1.06 m, from the base and is refused.
  // Another test plans to the same pose without this limit, so the refusal comes from the limit.
  // The second goal is about 0.71 m away and must still work.
  g.max_reach = 0.9;
  load(g, readUrdf());
  EXPECT_EQ(planner_.plan("panda_arm", "", pose(0.4, -0.4, 0.9, 0, 0, 0, 1), start_, kDt).code,
            Codes::NO_IK_SOLUTION);
  // x = 1 is a half turn about the x axis, which points the flange downwards.
  const geometry_msgs::Pose near_goal = pose(0.5, 0.0, 0.5, 1, 0, 0, 0);
  expectMotionTo(planner_.plan("panda_arm", "", near_goal, start_, kDt), "panda_link8", near_goal, 0.5);
}

TEST_F(CellPlannerTest, GoalsAreInThePoseReferenceFrame)
{
  // Move the arm's base away from the world origin: goals in world must follow it.
  std::string urdf = readUrdf();
  // Has to match the URDF text to the character, including the line break and indentation.
  const std::string world_joint = "<child link=\"panda_link0\"/>\n    <origin xyz=\"0 0 0\" rpy=\"0 0 0\"/>";
  const std::size_t at = urdf.find(world_joint);
  // If the URDF is ever laid out differently, the test stops here instead of running with an arm
  // that was never moved.
  ASSERT_NE(at, std::string::npos);
  // Shifts the base and also turns it by 1 rad about z, so a planner that handled only the
  // translation would miss the goal.
  urdf.replace(at, world_joint.size(), "<child link=\"panda_link0\"/>\n    <origin xyz=\"0.2 -0.1 0.3\" rpy=\"0 0 1.0\"/>");
  GroupConfig g = pandaArm();
  g.velocity_scaling = 1.0;
  load(g, urdf);

  const geometry_msgs::Pose goal = pose(0.5, -0.2, 1.1, 0, 0, 0, 1);
  expectMotionTo(planner_.plan("panda_arm", "", goal, start_, kDt), "panda_link8", goal, 1.0);
  // Confirms that the replacement took effect: the base link's pose in world is the new mount,
  // whatever the joints do.
  const KDL::Frame base = planner_.linkPose(start_, "panda_link0");
  EXPECT_NEAR(base.p.x(), 0.2, 1e-12);
  EXPECT_NEAR(base.p.y(), -0.1, 1e-12);
  EXPECT_NEAR(base.p.z(), 0.3, 1e-12);
}

// Turns a planned trajectory into the message a client would send. `t0` is added to every time, to
// test a trajectory that does not begin at 0. Without derivatives, the velocity and acceleration
// arrays stay empty.
trajectory_msgs::JointTrajectory toMsg(const std::vector<std::string>& joints, const TimedTrajectory& t, double t0,
                                       bool with_derivatives = false)
{
  trajectory_msgs::JointTrajectory msg;
  msg.joint_names = joints;
  for (std::size_t i = 0; i < t.positions.size(); ++i)
  {
    trajectory_msgs::JointTrajectoryPoint point;
    point.positions = t.positions[i];
    if (with_derivatives)
    {
      point.velocities = t.velocities[i];
      point.accelerations = t.accelerations[i];
    }
    point.time_from_start = ros::Duration(t0 + t.times[i]);
    msg.points.push_back(point);
  }
  return msg;
}

// Makes `t` `points` long by holding its last point, at rest, at increasing times: a
// trajectory that only its number of points can make invalid.
void holdAtTheEnd(trajectory_msgs::JointTrajectory& t, std::size_t points)
{
  // A copy, because resize() may move the points and leave a reference dangling.
  const trajectory_msgs::JointTrajectoryPoint end = t.points.back();
  const std::size_t given = t.points.size();
  t.points.resize(points, end);
  // The first added point comes 0.01 s after the old end, the second 0.02 s, so the times keep
  // rising. Were they equal, the trajectory would be refused for that and not for its length.
  for (std::size_t i = given; i < points; ++i)
    t.points[i].time_from_start = end.time_from_start + ros::Duration(kDt * static_cast<double>(i + 1 - given));
}

TEST_F(CellPlannerTest, GivenTrajectoriesAreCheckedBeforeExecution)
{
  const PlanOutcome planned = planner_.plan("panda_arm", "", pose(0.4, -0.4, 0.9, 0, 0, 0, 1), start_, kDt);
  ASSERT_EQ(planned.code, Codes::SUCCESS);
  // The edits below reach up to points[5], so a very short plan would make them write past the
  // end.
  ASSERT_GT(planned.trajectory.positions.size(), 10u);
  const trajectory_msgs::JointTrajectory valid = toMsg(planner_.jointNames(), planned.trajectory, 0.0, true);

  struct Case
  {
    const char* name;
    // An edit may change the message, the group name or the joint positions the arm is said to
    // have; together these are the inputs of checkTrajectory().
    void (*edit)(trajectory_msgs::JointTrajectory&, std::string& group, std::vector<double>& current);
    int code;
  };
  const Case cases[] = {
    { "unknown group", [](trajectory_msgs::JointTrajectory&, std::string& g, std::vector<double>&) { g = "arm"; },
      Codes::INVALID_GROUP_NAME },
    { "joints out of order",
      [](trajectory_msgs::JointTrajectory& t, std::string&, std::vector<double>&) {
        // The same joints in another order are refused, not sorted: the values in each point are
        // matched to joints by index.
        std::swap(t.joint_names[0], t.joint_names[1]);
      },
      Codes::INVALID_MOTION_PLAN },
    { "no points", [](trajectory_msgs::JointTrajectory& t, std::string&, std::vector<double>&) { t.points.clear(); },
      Codes::INVALID_MOTION_PLAN },
    { "short point",
      [](trajectory_msgs::JointTrajectory& t, std::string&, std::vector<double>&) { t.points[3].positions.pop_back(); },
      Codes::INVALID_MOTION_PLAN },
    { "NaN position",
      [](trajectory_msgs::JointTrajectory& t, std::string&, std::vector<double>&) { t.points[3].positions[2] = kNaN; },
      Codes::INVALID_MOTION_PLAN },
    { "beyond a joint limit",
      [](trajectory_msgs::JointTrajectory& t, std::string&, std::vector<double>&) {
        // Far above joint 4's upper limit of -0.0698.
        t.points.back().positions[3] = 0.5;
      },
      Codes::INVALID_MOTION_PLAN },
    { "repeated time",
      [](trajectory_msgs::JointTrajectory& t, std::string&, std::vector<double>&) {
        // Two points at one time leave no interval to divide by, so the speed between them would
        // be undefined.
        t.points[2].time_from_start = t.points[1].time_from_start;
      },
      Codes::INVALID_MOTION_PLAN },
    { "three times as fast",
      [](trajectory_msgs::JointTrajectory& t, std::string&, std::vector<double>&) {
        // A third of the time triples the speeds between points, while the velocities written in
        // the message stay the same. The check therefore has to work from positions and times too.
        // A joint planned at half its limit would now run at one and a half times the limit.
        for (auto& p : t.points)
          p.time_from_start *= 1.0 / 3.0;
      },
      Codes::INVALID_MOTION_PLAN },
    { "NaN velocity",
      [](trajectory_msgs::JointTrajectory& t, std::string&, std::vector<double>&) { t.points[4].velocities[1] = kNaN; },
      Codes::INVALID_MOTION_PLAN },
    { "velocities on some points only",
      [](trajectory_msgs::JointTrajectory& t, std::string&, std::vector<double>&) { t.points[4].velocities.clear(); },
      Codes::INVALID_MOTION_PLAN },
    { "short acceleration",
      [](trajectory_msgs::JointTrajectory& t, std::string&, std::vector<double>&) {
        t.points[5].accelerations.pop_back();
      },
      Codes::INVALID_MOTION_PLAN },
    { "given velocity beyond its limit",
      [](trajectory_msgs::JointTrajectory& t, std::string&, std::vector<double>&) { t.points[4].velocities[1] = 1e300; },
      Codes::INVALID_MOTION_PLAN },
    { "given acceleration beyond the bound",
      [](trajectory_msgs::JointTrajectory& t, std::string&, std::vector<double>&) {
        // Just over the bound of 7.5 rad/s^2 that appears in the message checked further down.
        t.points[4].accelerations[1] = 8.0;
      },
      Codes::INVALID_MOTION_PLAN },
    { "from rest to speed in a millisecond",
      [](trajectory_msgs::JointTrajectory& t, std::string&, std::vector<double>&) {
        // Each value looks harmless alone: 0.001 rad in 0.001 s is 1 rad/s, which matches the
        // given velocity and is below the joint's limit of 2.175, and the given accelerations are
        // zero. Only the change from rest to 1 rad/s within a millisecond, 1000 rad/s^2, gives it
        // away.
        t.points[1].time_from_start = t.points[0].time_from_start + ros::Duration(0.001);
        t.points[1].positions = t.points[0].positions;
        t.points[1].positions[0] += 0.001;
        t.points[1].velocities[0] = 1.0;
        t.points[1].accelerations.assign(7, 0.0);
      },
      Codes::INVALID_MOTION_PLAN },
    { "too many points",
      [](trajectory_msgs::JointTrajectory& t, std::string&, std::vector<double>&) {
        // One point over the limit; the longest allowed length is tried after the loop.
        holdAtTheEnd(t, kMaxTrajectoryPoints + 1);
      },
      Codes::INVALID_MOTION_PLAN },
    { "arm moved since planning",
      [](trajectory_msgs::JointTrajectory&, std::string&, std::vector<double>& c) { c[6] += 0.01; },
      Codes::INVALID_ROBOT_STATE },
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so edits do not add up.
    trajectory_msgs::JointTrajectory t = valid;
    std::string group = "panda_arm";
    std::vector<double> current = start_;
    c.edit(t, group, current);
    const PlanOutcome out = planner_.checkTrajectory(group, t, current);
    EXPECT_EQ(out.code, c.code) << out.message;
    // As with rejected goals, there must be nothing left to execute.
    EXPECT_TRUE(out.trajectory.positions.empty());
  }

  // The longest trajectory allowed is accepted.
  trajectory_msgs::JointTrajectory longest = valid;
  // The same padding as in the rejected case with one point less, so the count alone decides
  // between the two.
  holdAtTheEnd(longest, kMaxTrajectoryPoints);
  EXPECT_EQ(planner_.checkTrajectory("panda_arm", longest, start_).code, Codes::SUCCESS);

  // Positions alone at a step from rest to full speed: the velocities estimated from them jump.
  trajectory_msgs::JointTrajectory jump = toMsg(planner_.jointNames(), planned.trajectory, 0.0, false);
  // Three points at 0, 0.01 and 0.02 s, with joint 1 moving 0.02 rad in the last interval. That is
  // 2 rad/s, within its limit of 2.175. The central difference at point 1 is 0.02 / 0.02 = 1
  // rad/s, reached from rest in 0.01 s: 100 rad/s^2 against a bound of 7.5.
  jump.points.resize(3);
  for (std::size_t i = 0; i < jump.points.size(); ++i)
  {
    jump.points[i].positions = start_;
    jump.points[i].time_from_start = ros::Duration(0.01 * static_cast<double>(i));
  }
  jump.points[2].positions[0] += 0.02;
  const PlanOutcome jumped = planner_.checkTrajectory("panda_arm", jump, start_);
  EXPECT_EQ(jumped.code, Codes::INVALID_MOTION_PLAN);
  // The whole text is compared, so rewording the message or changing the default bound means
  // changing this test.
  EXPECT_EQ(jumped.message, "velocity change of joint 'panda_joint1' at point 1 exceeds the acceleration bound of "
                            "7.500000 rad/s^2")
      << jumped.message;

  // Accepted as it is, with its times moved to start at 0; velocities and accelerations that
  // the trajectory leaves out are estimated from its positions.
  std::vector<double> nearly_start = start_;
  // Half the tolerance away is still accepted, while the 0.01 rad offset in the table above is
  // not. Both hold only while kStartTolerance is below 0.01.
  nearly_start[0] += 0.5 * CellPlanner::kStartTolerance;
  for (const bool with_derivatives : { true, false })
  {
    SCOPED_TRACE(with_derivatives ? "with velocities and accelerations" : "positions only");
    // The times start at 1.5 s here and have to come back starting at 0.
    const PlanOutcome out = planner_.checkTrajectory(
        "panda_arm", toMsg(planner_.jointNames(), planned.trajectory, 1.5, with_derivatives), nearly_start);
    ASSERT_EQ(out.code, Codes::SUCCESS) << out.message;
    const TimedTrajectory& t = out.trajectory;
    // Exact equality: the small difference between the arm's position and the first point must not
    // be blended into the trajectory.
    EXPECT_EQ(t.positions, planned.trajectory.positions);
    ASSERT_EQ(t.times.size(), planned.trajectory.times.size());
    ASSERT_EQ(t.velocities.size(), t.times.size());
    ASSERT_EQ(t.accelerations.size(), t.times.size());
    for (std::size_t i = 0; i < t.times.size(); ++i)
    {
      EXPECT_NEAR(t.times[i], planned.trajectory.times[i], 1e-9);
      for (std::size_t j = 0; j < t.positions[i].size(); ++j)
      {
        // One-sided differences at the ends are first-order only; accelerations, differences of
        // the velocities, inherit that one sample further in.
        const bool end = i < 2 || i + 2 >= t.times.size();
        // Given values must come back untouched, hence a tolerance of 0. Estimated ones are
        // allowed a difference, ten times larger for the two samples at each end.
        EXPECT_NEAR(t.velocities[i][j], planned.trajectory.velocities[i][j],
                    with_derivatives ? 0.0 : (end ? 1e-3 : 1e-4))
            << "sample " << i << " joint " << j;
        EXPECT_NEAR(t.accelerations[i][j], planned.trajectory.accelerations[i][j],
                    with_derivatives ? 0.0 : (end ? 0.1 : 0.02))
            << "sample " << i << " joint " << j;
      }
    }
    // The goal of a checked trajectory is its last point, the same one the plan ended on.
    EXPECT_EQ(out.goal, planned.goal);
  }
}

}  // namespace
}  // namespace cellwork_sim

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // The return value is nonzero if any test failed.
  return RUN_ALL_TESTS();
}
