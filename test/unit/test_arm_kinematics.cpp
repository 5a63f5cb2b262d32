// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// Kinematics of the simulated cell's Panda model.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/arm_kinematics.h"

using cellwork_sim::ArmKinematics;

namespace
{
using IkResult = ArmKinematics::IkResult;
using Matrix4 = std::array<std::array<double, 4>, 4>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Joint 4 cannot be zero in a valid configuration: its range is -3.0718 to -0.0698, and -3 * M_PI
// / 4 is about -2.356.
const std::vector<double> kStart = { 0.0, -M_PI / 4, 0.0, -3 * M_PI / 4, 0.0, M_PI / 2, M_PI / 4 };
// Time the solver may take for a reachable goal. The cases test what it finds, not how fast:
// it returns soon after its first solution, and a busy machine must not turn a slow search
// into a failure (the solver's speed is measured in bench/ik_benchmark.cpp).
const double kSolveTime = 10.0;

// A file that cannot be opened gives an empty string, which load() is expected to reject.
std::string readFile(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Modified DH (Craig): T = RotX(alpha) TransX(a) RotZ(theta) TransZ(d).
Matrix4 craig(double a, double alpha, double d, double theta)
{
  const double ca = std::cos(alpha), sa = std::sin(alpha), ct = std::cos(theta), st = std::sin(theta);
  // The last column is the translation (a, -sin(alpha) d, cos(alpha) d). For the third joint, with
  // a = 0, alpha = pi/2 and d = 0.316, it is (0, -0.316, 0).
  return { { { ct, -st, 0, a }, { st * ca, ct * ca, -sa, -sa * d }, { st * sa, ct * sa, ca, ca * d }, { 0, 0, 0, 1 } } };
}

Matrix4 multiply(const Matrix4& x, const Matrix4& y)
{
  // The braces zero the matrix, which the += below relies on.
  Matrix4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k)
        r[i][j] += x[i][k] * y[k][j];
  return r;
}

// Frames of panda_link1..panda_link8 in panda_link0 from the published DH table.
std::vector<Matrix4> dhFrames(const std::vector<double>& q)
{
  // Entry i of the three arrays describes joint i + 1, in metres and radians.
  const double a[7] = { 0, 0, 0, 0.0825, -0.0825, 0, 0.088 };
  const double alpha[7] = { 0, -M_PI / 2, M_PI / 2, M_PI / 2, -M_PI / 2, M_PI / 2, M_PI / 2 };
  const double d[7] = { 0.333, 0, 0.316, 0, 0.384, 0, 0 };
  std::vector<Matrix4> frames;
  // With four zeros craig() gives the identity, the frame of panda_link0 itself.
  Matrix4 t = craig(0, 0, 0, 0);
  for (int i = 0; i < 7; ++i)
  {
    t = multiply(t, craig(a[i], alpha[i], d[i], q[i]));
    frames.push_back(t);
  }
  // panda_link8 hangs on link 7 without a joint: a fixed 0.107 m along link 7's z axis. It becomes
  // the eighth entry, so link n is found at index n - 1.
  frames.push_back(multiply(t, craig(0, 0, 0.107, 0)));
  return frames;
}

// Draws each joint on its own between its limits. A pose computed from the result by forward() is
// therefore reachable, which the inverse tests depend on.
std::vector<double> randomConfiguration(const ArmKinematics& kin, std::mt19937& rng)
{
  std::vector<double> q;
  for (unsigned int i = 0; i < kin.joints(); ++i)
    q.push_back(std::uniform_real_distribution<double>(kin.limits().lower[i], kin.limits().upper[i])(rng));
  return q;
}

// One NaN or infinity among the nine rotation and three position entries is enough for false.
// ArmKinematics signals invalid input to forward() by such a frame, so this is how the tests
// detect it.
bool finite(const KDL::Frame& f)
{
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (!std::isfinite(f.M(i, j)) || !std::isfinite(f.p(i)))
        return false;
  return true;
}

// Each test gets its own freshly loaded model, rooted at panda_link0. If loading fails, the fatal
// failure in SetUp() keeps the test body from running on an empty chain.
class Panda : public ::testing::Test
{
protected:
  void SetUp() override
  {
    std::string error;
    ASSERT_TRUE(kin_.load(readFile(CELLWORK_URDF), "panda_link0", "panda_link8", &error)) << error;
  }

  // Solves `goal` for `link` and checks the solution against the promised tolerances. Its
  // ASSERT ends only this helper: call it inside ASSERT_NO_FATAL_FAILURE wherever the caller
  // goes on to read `out`, which is left alone when there is no solution.
  void expectSolves(const KDL::Frame& goal, const std::vector<double>& seed, const std::string& link,
                    std::vector<double>* out = nullptr)
  {
    // The solver writes to a local, so `out` changes only after a solution was found.
    std::vector<double> q;
    ASSERT_EQ(kin_.inverse(goal, seed, q, kSolveTime, link), IkResult::Solved);
    EXPECT_TRUE(kin_.withinLimits(q));
    // diff() gives the motion from the reached frame to the goal: vel is the offset in metres, rot
    // the rotation vector in radians. The two are held to separate tolerances.
    const KDL::Twist error = KDL::diff(kin_.forward(q, link), goal);
    EXPECT_LT(error.vel.Norm(), ArmKinematics::kPositionTolerance);
    EXPECT_LT(error.rot.Norm(), ArmKinematics::kOrientationTolerance);
    if (out)
      *out = q;
  }

  ArmKinematics kin_;
};

TEST(ArmKinematicsLoad, RejectsBadDescriptionsAndChains)
{
  const std::string urdf = readFile(CELLWORK_URDF);
  struct Case
  {
    std::string xml, root, tip;
  };
  // In turn: no XML at all, XML cut off before the closing tag, a tip that does not exist and a
  // root that does not exist.
  const std::vector<Case> cases = {
    { "", "panda_link0", "panda_link8" },
    { "<robot name='x'><link name='a'/>", "panda_link0", "panda_link8" },
    { urdf, "panda_link0", "no_such_link" },
    { urdf, "no_such_link", "panda_link8" },
  };
  for (const Case& c : cases)
  {
    ArmKinematics kin;
    std::string error;
    EXPECT_FALSE(kin.load(c.xml, c.root, c.tip, &error)) << c.root << " " << c.tip;
    EXPECT_FALSE(error.empty());
    // A failed load must leave an object that can still be called: no joints, no solutions, and
    // frames that are not finite.
    EXPECT_EQ(kin.joints(), 0u);
    std::vector<double> q;
    EXPECT_EQ(kin.inverse(KDL::Frame::Identity(), {}, q), IkResult::NoSolution);
    EXPECT_FALSE(finite(kin.forward({})));
  }
}

TEST_F(Panda, ChainJointsAndLimits)
{
  // An assertion rather than an expectation, because the loop below indexes seven entries.
  ASSERT_EQ(kin_.joints(), 7u);
  const std::vector<double> lower = { -2.8973, -1.7628, -2.8973, -3.0718, -2.8973, -0.0175, -2.8973 };
  const std::vector<double> upper = { 2.8973, 1.7628, 2.8973, -0.0698, 2.8973, 3.7525, 2.8973 };
  const std::vector<double> velocity = { 2.175, 2.175, 2.175, 2.175, 2.61, 2.61, 2.61 };
  for (int i = 0; i < 7; ++i)
  {
    EXPECT_EQ(kin_.jointNames()[i], "panda_joint" + std::to_string(i + 1));
    EXPECT_DOUBLE_EQ(kin_.limits().lower[i], lower[i]);
    EXPECT_DOUBLE_EQ(kin_.limits().upper[i], upper[i]);
    EXPECT_DOUBLE_EQ(kin_.limits().velocity[i], velocity[i]);
  }
  for (int n = 0; n <= 8; ++n)
    EXPECT_TRUE(kin_.hasLink("panda_link" + std::to_string(n)));
  // "world" exists in the URDF, but it lies above this chain's root and so does not belong to the
  // chain.
  EXPECT_FALSE(kin_.hasLink("world"));
  EXPECT_FALSE(kin_.hasLink("panda_link9"));
  EXPECT_FALSE(kin_.hasLink(""));
}

TEST_F(Panda, WithinLimits)
{
  // The limits themselves count as inside, at both ends.
  std::vector<double> at_upper = kin_.limits().upper;
  std::vector<double> beyond = kStart;
  // Just above joint 4's upper limit of -0.0698.
  beyond[3] = -0.05;
  std::vector<double> with_nan = kStart;
  with_nan[0] = kNaN;
  const std::vector<std::pair<std::vector<double>, bool>> cases = {
    { kStart, true },     { at_upper, true },        { kin_.limits().lower, true },   { beyond, false },
    { with_nan, false },  { {}, false },             { { 0, 0, 0, -1, 0, 1 }, false },
  };
  for (const auto& c : cases)
    EXPECT_EQ(kin_.withinLimits(c.first), c.second) << ::testing::PrintToString(c.first);
}

TEST_F(Panda, ForwardMatchesTheDhTable)
{
  // The all-zero row is outside joint 4's range, so it also shows that forward() does not insist
  // on the limits.
  const std::vector<std::vector<double>> configurations = {
    kStart,
    { 0, 0, 0, 0, 0, 0, 0 },
    { 0.5, -0.3, 1.1, -2.0, 0.7, 1.9, -1.2 },
    { -2.5, 1.5, -2.0, -0.5, 2.5, 3.5, 2.8 },
  };
  for (const auto& q : configurations)
  {
    // Computed from the table alone, without the URDF or KDL, so a mistake in the model cannot
    // hide in both results.
    const std::vector<Matrix4> expected = dhFrames(q);
    for (int n = 1; n <= 8; ++n)
    {
      const KDL::Frame f = kin_.forward(q, "panda_link" + std::to_string(n));
      for (int i = 0; i < 3; ++i)
      {
        EXPECT_NEAR(f.p(i), expected[n - 1][i][3], 1e-9) << "link " << n << " " << ::testing::PrintToString(q);
        for (int j = 0; j < 3; ++j)
          EXPECT_NEAR(f.M(i, j), expected[n - 1][i][j], 1e-9) << "link " << n;
      }
    }
    // Leaving the link out must mean the tip of the chain.
    EXPECT_TRUE(KDL::Equal(kin_.forward(q), kin_.forward(q, "panda_link8"), 1e-15));
  }
  EXPECT_TRUE(KDL::Equal(kin_.forward(kStart, "panda_link0"), KDL::Frame::Identity(), 1e-15));

  // Fixed numbers for the start configuration, as a check on the table and the model together.
  const KDL::Vector flange = kin_.forward(kStart).p;
  EXPECT_NEAR(flange.x(), 0.307, 1e-3);
  EXPECT_NEAR(flange.y(), 0.0, 1e-3);
  EXPECT_NEAR(flange.z(), 0.590, 1e-3);
}

// The joint between world and panda_link0 is fixed and adds no offset, so neither joint names nor
// poses may change with the root.
TEST_F(Panda, WorldRootAddsTheIdentityMount)
{
  ArmKinematics from_world;
  std::string error;
  ASSERT_TRUE(from_world.load(readFile(CELLWORK_URDF), "world", "panda_link8", &error)) << error;
  EXPECT_EQ(from_world.jointNames(), kin_.jointNames());
  EXPECT_TRUE(KDL::Equal(from_world.forward(kStart), kin_.forward(kStart), 1e-12));
}

TEST_F(Panda, ForwardOfInvalidInputIsNotFinite)
{
  std::vector<double> with_nan = kStart;
  with_nan[2] = kNaN;
  EXPECT_FALSE(finite(kin_.forward({})));
  EXPECT_FALSE(finite(kin_.forward({ 0, 0, 0 })));
  EXPECT_FALSE(finite(kin_.forward(with_nan)));
  // A valid configuration, but for a link that is not in the chain.
  EXPECT_FALSE(finite(kin_.forward(kStart, "world")));
}

TEST_F(Panda, InverseRoundTrips)
{
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n)
  {
    const std::vector<double> target = randomConfiguration(kin_, rng);
    // The seeds alternate: odd rounds start from kStart, even ones from a random configuration,
    // giving 100 of each.
    const std::vector<double> seed = n % 2 ? kStart : randomConfiguration(kin_, rng);
    SCOPED_TRACE(::testing::PrintToString(target));
    ASSERT_NO_FATAL_FAILURE(expectSolves(kin_.forward(target), seed, ""));
  }
}

TEST_F(Panda, InverseOfTheCellGoal)
{
  // The goal used by the cell's demos: reachable for the flange, with identity orientation.
  const KDL::Frame goal(KDL::Rotation::Identity(), KDL::Vector(0.4, -0.4, 0.9));
  std::vector<double> q;
  ASSERT_NO_FATAL_FAILURE(expectSolves(goal, kStart, "panda_link8", &q));
}

// With seven joints for a six-dimensional pose there are usually many solutions. A solver that
// wandered to another one would still reach the goal but fail here, and an arm already in place
// would move for nothing.
TEST_F(Panda, InverseKeepsASeedThatAlreadySolves)
{
  std::mt19937 rng(11);
  for (int n = 0; n < 20; ++n)
  {
    const std::vector<double> target = randomConfiguration(kin_, rng);
    std::vector<double> q;
    ASSERT_EQ(kin_.inverse(kin_.forward(target), target, q), IkResult::Solved);
    for (int i = 0; i < 7; ++i)
      EXPECT_NEAR(q[i], target[i], 1e-9);
  }
}

TEST_F(Panda, InverseOfAnInnerLinkLeavesLaterJointsAtTheSeed)
{
  std::mt19937 rng(3);
  for (int n = 0; n < 20; ++n)
  {
    const std::vector<double> target = randomConfiguration(kin_, rng);
    std::vector<double> q;
    ASSERT_NO_FATAL_FAILURE(expectSolves(kin_.forward(target, "panda_link4"), kStart, "panda_link4", &q));
    // panda_link4 is moved by the first four joints, indices 0 to 3. The others have no effect on
    // it, so they must equal the seed exactly.
    for (int i = 4; i < 7; ++i)
      EXPECT_DOUBLE_EQ(q[i], kStart[i]);
  }
}

TEST_F(Panda, InverseRejectsUnsolvableAndInvalidRequests)
{
  const KDL::Frame reachable = kin_.forward({ 0.3, -0.2, 0.1, -1.8, 0.2, 1.7, 0.5 });
  KDL::Frame far_away = reachable;
  far_away.p = KDL::Vector(2.0, 0.0, 0.3);
  KDL::Frame nan_position = reachable;
  nan_position.p.x(kNaN);
  KDL::Frame inf_position = reachable;
  inf_position.p.z(kInf);
  KDL::Frame nan_rotation = reachable;
  nan_rotation.M(0, 0) = kNaN;
  KDL::Frame not_rotation = reachable;
  // Stretches one axis to length 2, so the matrix no longer keeps lengths.
  not_rotation.M = KDL::Rotation(2, 0, 0, 0, 1, 0, 0, 0, 1);
  KDL::Frame mirrored = reachable;
  // Its axes have unit length and are perpendicular, but the determinant is -1: a test of lengths
  // and angles alone would accept it.
  mirrored.M = KDL::Rotation(-1, 0, 0, 0, 1, 0, 0, 0, 1);
  std::vector<double> nan_seed = kStart;
  nan_seed[1] = kNaN;

  struct Case
  {
    std::string name;
    KDL::Frame goal;
    std::vector<double> seed;
    double timeout;
    std::string link;
  };
  // Apart from the rows about the timeout itself, the limit is 50 ms, because no solution is
  // expected. The first row is a well-formed request that is simply out of reach; the root link is
  // refused because no joint moves it.
  const std::vector<Case> cases = {
    { "2 m away", far_away, kStart, 0.05, "" },
    { "NaN position", nan_position, kStart, 0.05, "" },
    { "infinite position", inf_position, kStart, 0.05, "" },
    { "NaN rotation", nan_rotation, kStart, 0.05, "" },
    { "scaled rotation", not_rotation, kStart, 0.05, "" },
    { "reflection", mirrored, kStart, 0.05, "" },
    { "empty seed", reachable, {}, 0.05, "" },
    { "short seed", reachable, { 0, 0, 0 }, 0.05, "" },
    { "NaN seed", reachable, nan_seed, 0.05, "" },
    { "NaN timeout", reachable, kStart, kNaN, "" },
    { "infinite timeout", reachable, kStart, kInf, "" },
    { "unknown link", reachable, kStart, 0.05, "panda_hand" },
    { "root link", reachable, kStart, 0.05, "panda_link0" },
  };
  for (const Case& c : cases)
  {
    // A marker value: a failed call must leave the caller's vector as it was.
    std::vector<double> q = { 42.0 };
    EXPECT_EQ(kin_.inverse(c.goal, c.seed, q, c.timeout, c.link), IkResult::NoSolution) << c.name;
    EXPECT_EQ(q, std::vector<double>({ 42.0 })) << c.name;
  }
}

// The threads share one model and one list of goals, both complete before the first thread starts.
// Each keeps its joint values local, so a wrong count points to state shared inside the solver.
TEST_F(Panda, InverseFromSeveralThreads)
{
  std::mt19937 rng(5);
  std::vector<KDL::Frame> goals;
  goals.reserve(40);
  for (int n = 0; n < 40; ++n)
    goals.push_back(kin_.forward(randomConfiguration(kin_, rng)));
  // One counter per thread; separate elements need no lock.
  std::vector<int> solved(4, 0);
  std::vector<std::thread> threads;
  threads.reserve(4);
  // t is captured by value, since the loop changes it while earlier threads are running.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (const KDL::Frame& goal : goals)
      {
        std::vector<double> q;
        if (kin_.inverse(goal, kStart, q, kSolveTime) == IkResult::Solved &&
            KDL::Equal(kin_.forward(q), goal, 1e-4))
          ++solved[t];
      }
    });
  // Joining first makes the counters final before they are read.
  for (std::thread& t : threads)
    t.join();
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(solved[t], 40) << "thread " << t;
}

}  // namespace

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // Nonzero when a test failed, which is how the build's test runner learns of it.
  return RUN_ALL_TESTS();
}
