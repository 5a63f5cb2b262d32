// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// What the planning server admits from its action topics: sizes, rates per peer, cancels.
#include <string>

#include <gtest/gtest.h>

#include <cellwork/MoveItErrorCodes.h>

#include "sim/request_guard.h"

namespace cellwork_sim
{
namespace
{
using Codes = cellwork::MoveItErrorCodes;
// A fixed instant passed into every call, so the outcome does not depend on a running clock, and
// ros::Time::now(), which needs initialising first, is not used.
const ros::Time kNow(1000.0);

TEST(ClipText, CutsLongTextAndSaysHowLong)
{
  EXPECT_EQ(clipText("panda_arm"), "panda_arm");
  // Text of exactly the limit stays whole; only longer text is cut.
  EXPECT_EQ(clipText(std::string(kMaxEchoedText, 'g')), std::string(kMaxEchoedText, 'g'));
  EXPECT_EQ(clipText(std::string(1 << 20, 'g')), std::string(kMaxEchoedText, 'g') + "... (1048576 bytes)");
  // The limit covers the kept text only. The suffix comes on top and gives the length before
  // cutting, so the result can be longer than the limit and even than the input.
  EXPECT_EQ(clipText("abcdef", 3), "abc... (6 bytes)");
}

TEST(CheckGoalSize, RefusesWhatCannotBeKeptOrEchoed)
{
  struct Case
  {
    const char* name;
    // A plain function pointer, so the lambdas in the table may not capture anything.
    void (*edit)(std::string& id, cellwork::MoveToPoseGoal& goal);
    int code;  // SUCCESS: admitted
  };
  const std::string longest(kMaxNameBytes, 'x'), too_long(kMaxNameBytes + 1, 'x');
  // Static because lambdas without captures can still name static variables, but could not use the
  // local strings above.
  static std::string s_longest, s_too_long;
  s_longest = longest;
  s_too_long = too_long;
  // The first three rows sit within or exactly at the bounds and are admitted; most others go one
  // past a single bound, and each refusal must carry the code of the field at fault.
  const Case cases[] = {
    { "pose goal", [](std::string&, cellwork::MoveToPoseGoal&) {}, Codes::SUCCESS },
    { "longest names",
      [](std::string& id, cellwork::MoveToPoseGoal& g) {
        id = g.group = g.end_effector_link = s_longest;
        g.trajectory.joint_names.assign(kMaxTrajectoryJoints, s_longest);
      },
      Codes::SUCCESS },
    { "most points",
      [](std::string&, cellwork::MoveToPoseGoal& g) {
        g.trajectory.joint_names = { "a", "b" };
        g.trajectory.points.resize(kMaxTrajectoryPoints);
        // Two values match the two joint names. The other points stay empty, which is accepted
        // too.
        g.trajectory.points.back().positions = { 0.0, 0.0 };
      },
      Codes::SUCCESS },
    { "goal id", [](std::string& id, cellwork::MoveToPoseGoal&) { id = s_too_long; }, Codes::INVALID_MOTION_PLAN },
    { "group", [](std::string&, cellwork::MoveToPoseGoal& g) { g.group = s_too_long; }, Codes::INVALID_GROUP_NAME },
    { "link", [](std::string&, cellwork::MoveToPoseGoal& g) { g.end_effector_link = s_too_long; },
      Codes::INVALID_LINK_NAME },
    { "joint name", [](std::string&, cellwork::MoveToPoseGoal& g) { g.trajectory.joint_names = { "a", s_too_long }; },
      Codes::INVALID_MOTION_PLAN },
    { "joints",
      [](std::string&, cellwork::MoveToPoseGoal& g) { g.trajectory.joint_names.resize(kMaxTrajectoryJoints + 1); },
      Codes::INVALID_MOTION_PLAN },
    { "points", [](std::string&, cellwork::MoveToPoseGoal& g) { g.trajectory.points.resize(kMaxTrajectoryPoints + 1); },
      Codes::INVALID_MOTION_PLAN },
    { "values of a point",
      [](std::string&, cellwork::MoveToPoseGoal& g) {
        g.trajectory.joint_names = { "a" };
        g.trajectory.points.resize(3);
        // The excess sits in the velocities of the last point, so a check of the first point or of
        // positions alone would miss it.
        g.trajectory.points[2].velocities.resize(1000);
      },
      Codes::INVALID_MOTION_PLAN },
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string id = "goal-1";
    cellwork::MoveToPoseGoal goal;
    goal.group = "panda_arm";
    c.edit(id, goal);
    int code = 0;
    // An empty text means admitted. The code is written in that case as well, since SUCCESS is
    // compared below.
    const std::string why = checkGoalSize(id, goal, &code);
    EXPECT_EQ(code, c.code) << why;
    EXPECT_EQ(why.empty(), c.code == Codes::SUCCESS) << why;
    // The reason stays short even when the refused field is not, so echoing it cannot pass the
    // oversized text on.
    EXPECT_LE(why.size(), 100u) << why;
  }
}

TEST(GoalAdmission, BoundsEachPeerOnItsOwn)
{
  // Ten goals per second, bursts of 20, and at most three peers tracked.
  GoalAdmission admission(10.0, 20.0, 3);
  int admitted = 0;
  for (int i = 0; i < 5000; ++i)
    admitted += admission.admit("/flood", kNow + ros::Duration(i * 0.0002)) ? 1 : 0;
  // One second of 5000 goals: the burst and what refills in the second.
  EXPECT_GE(admitted, 29);
  // The last goal comes at 0.9998 s, so the bucket has given 20 + 9.998 = 29.998 goals' worth: 29
  // whole ones, or 30 with rounding.
  EXPECT_LE(admitted, 30);
  // Another peer still gets its goals through, and the flooding one again after a pause.
  const ros::Time later = kNow + ros::Duration(1.0);
  EXPECT_TRUE(admission.admit("/client", later));
  // What refilled since the flood's last goal goes first.
  int refilled = 0;
  // The remainder of about 0.998 plus 0.002 refilled since the last goal is close to one, so
  // rounding decides whether one more passes. Draining it makes the refusal below certain.
  while (refilled < 3 && admission.admit("/flood", later))
    ++refilled;
  EXPECT_FALSE(admission.admit("/flood", later));
  // 0.1 s at ten per second refills exactly one goal.
  EXPECT_TRUE(admission.admit("/flood", later + ros::Duration(0.1)));

  // Peers beyond the bound are forgotten once their buckets are full again, else refused.
  EXPECT_TRUE(admission.admit("/third", later));
  // The flooding peer, the client and the third peer take up all three places, and none of their
  // buckets is full yet, so none can be dropped.
  EXPECT_FALSE(admission.admit("/fourth", later));
  EXPECT_EQ(admission.peers(), 3u);
  // By now /client and /third, each one goal short, are full again. Forgetting them loses nothing,
  // because a new peer starts with a full bucket too.
  EXPECT_TRUE(admission.admit("/fourth", later + ros::Duration(2.0)));
  EXPECT_LE(admission.peers(), 3u);
}

// In actionlib an empty id with a zero stamp cancels every goal, and a non-zero stamp cancels the
// goals stamped up to it. The default stamp therefore means cancelling by id alone.
actionlib_msgs::GoalID goalId(const std::string& id, const ros::Time& stamp = ros::Time())
{
  actionlib_msgs::GoalID g;
  g.id = id;
  g.stamp = stamp;
  return g;
}

TEST(CancelFilter, ForwardsWhatTheActionServerCanActOn)
{
  using V = CancelFilter::Verdict;
  CancelFilter filter(1.0);
  // False means no held cancel was waiting for this goal. The call also makes the id known, which
  // the table below needs.
  EXPECT_FALSE(filter.goalForwarded("known", "/client", kNow));
  struct Case
  {
    const char* name;
    actionlib_msgs::GoalID cancel;
    V verdict;
  };
  // An actionlib server remembers the latest cancel stamp and cancels later goals stamped before
  // it, so a stamp far ahead would block new goals. Hence 0.9 s passes the 1 s margin and 1.1 s
  // does not, even for a known id.
  const Case cases[] = {
    { "cancel all", goalId(""), V::Forward },
    { "cancel all before now", goalId("", kNow), V::Forward },
    { "cancel all before a stamp within the margin", goalId("", kNow + ros::Duration(0.9)), V::Forward },
    { "cancel all before 2096", goalId("", ros::Time(3976214400.0)), V::Future },
    { "known goal", goalId("known"), V::Forward },
    { "known goal stamped ahead", goalId("known", kNow + ros::Duration(1.1)), V::Future },
    { "unknown goal", goalId("unknown"), V::Held },
    { "id too long", goalId(std::string(kMaxNameBytes + 1, 'x')), V::TooLong },
  };
  for (const Case& c : cases)
    EXPECT_EQ(filter.check(c.cancel, "/client", kNow), c.verdict) << c.name;
}

TEST(CancelFilter, HeldCancelFollowsItsGoalFromTheSamePeer)
{
  using V = CancelFilter::Verdict;
  // The second argument bounds the known goals and the last is how many seconds a held cancel
  // stays valid.
  CancelFilter filter(1.0, 64, 4, 5.0);
  // A cancel that overtook its goal is due once the goal arrives, from that peer only.
  ASSERT_EQ(filter.check(goalId("g1"), "/client", kNow), V::Held);
  // The same id from another peer neither triggers the held cancel nor uses it up, as the next
  // line shows.
  EXPECT_FALSE(filter.goalForwarded("g1", "/other", kNow));
  EXPECT_TRUE(filter.goalForwarded("g1", "/client", kNow));
  // The cancel is due once only; it was used up by the call before.
  EXPECT_FALSE(filter.goalForwarded("g1", "/client", kNow));
  EXPECT_EQ(filter.check(goalId("g1"), "/client", kNow), V::Forward);

  // A flood of made-up ids from one peer pushes out only its own held cancels.
  ASSERT_EQ(filter.check(goalId("g2"), "/client", kNow), V::Held);
  for (int i = 0; i < 20000; ++i)
    filter.check(goalId("made-up-" + std::to_string(i)), "/flood", kNow);
  // Were held cancels bounded across all peers together, 20000 made-up ids would have pushed this
  // one out.
  EXPECT_TRUE(filter.goalForwarded("g2", "/client", kNow));

  // A held cancel lapses.
  ASSERT_EQ(filter.check(goalId("g3"), "/client", kNow), V::Held);
  // 5.1 s is just past the 5 s validity, so the goal goes on without being cancelled.
  EXPECT_FALSE(filter.goalForwarded("g3", "/client", kNow + ros::Duration(5.1)));

  // Only the latest goals count as known.
  CancelFilter small(1.0, 2);
  for (const char* id : { "a", "b", "c" })
    small.goalForwarded(id, "/client", kNow);
  // The third goal pushed out the first, so a cancel for it is treated like one for an unknown
  // goal.
  EXPECT_EQ(small.check(goalId("a"), "/client", kNow), V::Held);
  EXPECT_EQ(small.check(goalId("c"), "/client", kNow), V::Forward);
}

}  // namespace
}  // namespace cellwork_sim

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // Initialising has already taken the test flags out of argv; the returned value is non-zero if
  // any test failed.
  return RUN_ALL_TESTS();
}
