// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// World model classes and the two scenario layouts.
#include <gtest/gtest.h>

#include <vector>

#include "datalink/scenario.h"

namespace
{
// Checks the world model classes and the scenario builders through their public fields: default
// values, which parts are shared or copied, what outlives an aggregate, and what each layout
// leaves behind. The expect helpers hold the joint names and the cube and ball values once, so the
// layouts are measured against the same numbers. Each test builds its own objects, and the split
// layout is built in steps whose order matters: provision, add joints, name them, finish.
const std::vector<float> kOrigin = { 0.0f, 0.0f, 0.0f };

// Its ASSERT ends only this helper: callers that go on to read the joints wrap it in ASSERT_NO_FATAL_FAILURE.
void expectLinkJoints(const robot& r)
{
  ASSERT_EQ(r.jo.size(), 7u);
  // Names count from 1 and indices from 0: jo[0] is "panda_link1" and jo[6] is "panda_link7".
  for (int n = 1; n <= 7; ++n)
    EXPECT_EQ(r.jo[n - 1].name, "panda_link" + std::to_string(n));
}

// Takes the base class, so it serves both an obstacle and an entry of world::objects. Callers
// check the pointer before they dereference it. The float vectors are compared exactly, which
// works because both sides round the same literals to float.
void expectCube(const abstractobject& o)
{
  EXPECT_EQ(o.name, "Cube");
  EXPECT_EQ(o.size, std::vector<float>({ 5.2f, 7.5f, 9.1f }));
  EXPECT_EQ(o.p1, std::vector<float>({ 13.2f, 14.1f, 17.5f }));
  EXPECT_DOUBLE_EQ(o.x, 2.3);
  EXPECT_DOUBLE_EQ(o.w, 0.1);
}

void expectBall(const abstractobject& o)
{
  EXPECT_EQ(o.name, "Ball");
  EXPECT_EQ(o.size, std::vector<float>({ 1.3f, 2.1f, 3.2f }));
  EXPECT_EQ(o.p1, std::vector<float>({ 12.5f, 16.4f, 17.3f }));
  EXPECT_DOUBLE_EQ(o.z, 1.6);
  EXPECT_DOUBLE_EQ(o.w, 1.9);
}
}  // namespace

TEST(WorldModel, DefaultsOfTheClasses)
{
  joint j;
  EXPECT_EQ(j.p1, kOrigin);
  EXPECT_TRUE(j.name.empty());
  EXPECT_EQ(j.x, 0.0);
  EXPECT_EQ(j.y, 0.0);
  EXPECT_EQ(j.z, 0.0);
  EXPECT_EQ(j.w, 0.0);

  abstractobject o;
  EXPECT_EQ(o.p1.size(), 3u);
  EXPECT_TRUE(o.size.empty());

  robot r;
  EXPECT_TRUE(r.jo.empty());
  EXPECT_TRUE(r.robname.empty());

  // A new world has no parts at all; provision or a scenario builder has to supply them before
  // humans or c is dereferenced.
  world w;
  EXPECT_EQ(w.humans, nullptr);
  EXPECT_EQ(w.c, nullptr);
  EXPECT_TRUE(w.objects.empty());
}

TEST(WorldModel, EachRobotFpeGetsItsOwnHand)
{
  robotfpe a;
  robotfpe b;
  ASSERT_NE(a.h, nullptr);
  ASSERT_NE(b.h, nullptr);
  EXPECT_NE(a.h, b.h);
  EXPECT_TRUE(a.h->grippos.empty());

  // A copy aggregates the same hand.
  robotfpe copy = a;
  // Copying copies the pointer, so a change to the hand through one robotfpe shows in the other.
  EXPECT_EQ(copy.h, a.h);
}

TEST(WorldModel, ProvisionCreatesDistinctBlankParts)
{
  world w;
  w.provision();
  ASSERT_NE(w.humans, nullptr);
  ASSERT_NE(w.c, nullptr);
  ASSERT_EQ(w.objects.size(), 2u);
  ASSERT_NE(w.objects[0], nullptr);
  ASSERT_NE(w.objects[1], nullptr);
  EXPECT_NE(w.objects[0], w.objects[1]);
  // The pointers have unrelated types, so both are cast to void* to compare plain addresses.
  EXPECT_NE(static_cast<void*>(w.objects[0]), static_cast<void*>(w.c));
  EXPECT_NE(static_cast<void*>(w.humans), static_cast<void*>(w.c));
  for (const abstractobject* o : w.objects)
  {
    EXPECT_TRUE(o->name.empty());
    EXPECT_EQ(o->p1, kOrigin);
    EXPECT_TRUE(o->size.empty());
  }
  // A plain robot, not a robotfpe: no joints and nothing beyond the base fields.
  EXPECT_TRUE(w.c->jo.empty());
}

TEST(WorldModel, DestroyingAnAggregateLeavesItsPartsIntact)
{
  humanspace* humans = nullptr;
  robot* r = nullptr;
  abstractobject* o = nullptr;
  {
    // The inner scope ends the world's life while the three pointers taken from it stay in use. A
    // destructor that deleted the parts would leave them dangling.
    world w;
    w.provision();
    ASSERT_TRUE(w.humans && w.c && w.objects.size() == 2u && w.objects[1]);
    humans = w.humans;
    r = w.c;
    o = w.objects[1];
    humans->humannum = 4;
    o->name = "kept";
  }
  EXPECT_EQ(humans->humannum, 4);
  EXPECT_EQ(o->name, "kept");
  r->jo.push_back(joint());
  EXPECT_EQ(r->jo.size(), 1u);

  hand* h = nullptr;
  {
    // The same rule for the hand: because copies of a robotfpe share it, deleting it in the
    // destructor would also delete it twice.
    robotfpe fpe;
    h = fpe.h;
    ASSERT_NE(h, nullptr);
    h->grippos = { 1.0f, 2.0f, 3.0f };
  }
  EXPECT_EQ(h->grippos.size(), 3u);
  EXPECT_EQ(h->grippos[2], 3.0f);
}

TEST(WorldModel, AddingAJointStoresACopy)
{
  robot r;
  joint j;
  j.name = "panda_link1";
  r.jo.push_back(j);
  j.name = "changed";
  // Changes an element inside the vector as well as the name, so a stored joint that shared either
  // with j would show it.
  j.p1[0] = 5.0f;
  EXPECT_EQ(r.jo[0].name, "panda_link1");
  EXPECT_EQ(r.jo[0].p1[0], 0.0f);
}

TEST(Scenario, ReporterLayout)
{
  world world1;
  robotfpe* robot1 = nullptr;
  obstacle* obstacle1 = nullptr;
  graspobject* graspobject1 = nullptr;
  buildreportercell(world1, robot1, obstacle1, graspobject1);
  ASSERT_TRUE(robot1 && robot1->h && obstacle1 && graspobject1);

  EXPECT_EQ(world1.c, robot1);
  ASSERT_NE(world1.humans, nullptr);
  EXPECT_EQ(world1.humans->humannum, 1);
  // In this layout the obstacle and the grasp object are not entered in the world; they are
  // reached only through the pointers the builder sets.
  EXPECT_TRUE(world1.objects.empty());
  ASSERT_NO_FATAL_FAILURE(expectLinkJoints(*robot1));
  EXPECT_EQ(robot1->jo[6].p1, kOrigin);
  EXPECT_EQ(robot1->robname, "Robot FPE");
  EXPECT_TRUE(robot1->of);
  EXPECT_FALSE(robot1->moving);
  EXPECT_TRUE(robot1->grasppos);
  EXPECT_EQ(robot1->planninggrp, "Panda Teaching");
  EXPECT_EQ(robot1->h->grippos, std::vector<float>({ 12.1f, 14.3f, 18.2f }));
  expectCube(*obstacle1);
  expectBall(*graspobject1);
}

TEST(Scenario, AuditLayout)
{
  world world1;
  robotfpe* robot1 = nullptr;
  obstacle* obstacle1 = nullptr;
  graspobject* graspobject1 = nullptr;
  buildauditcell(world1, robot1, obstacle1, graspobject1);
  ASSERT_TRUE(robot1 && robot1->h && obstacle1 && graspobject1);

  EXPECT_EQ(world1.c, robot1);
  ASSERT_NE(world1.humans, nullptr);
  EXPECT_EQ(world1.humans->humannum, 1);
  ASSERT_EQ(world1.objects.size(), 2u);
  // The order is part of the layout: obstacle in entry 0, grasp object in entry 1.
  ASSERT_EQ(world1.objects[0], obstacle1);
  ASSERT_EQ(world1.objects[1], graspobject1);
  expectCube(*world1.objects[0]);
  expectBall(*world1.objects[1]);
  ASSERT_NO_FATAL_FAILURE(expectLinkJoints(*robot1));
  // Unlike the reporter layout, this one leaves the name blank while still setting the planning
  // group.
  EXPECT_TRUE(robot1->robname.empty());
  EXPECT_EQ(robot1->planninggrp, "Panda Teaching");
  EXPECT_EQ(robot1->h->grippos, std::vector<float>({ 12.1f, 14.3f, 18.2f }));
}

TEST(Scenario, SplitLayout)
{
  robot o7;
  robotfpe o8;
  world o9;
  o9.provision();
  addlinkjoints(o7);
  ASSERT_EQ(o7.jo.size(), 7u);
  EXPECT_TRUE(o7.jo[0].name.empty());  // layout_probe's size test sees them unnamed
  namelinkjoints(o7);
  finishsplitcell(o8, o9);

  ASSERT_NO_FATAL_FAILURE(expectLinkJoints(o7));
  EXPECT_EQ(o7.jo[0].p1, kOrigin);
  ASSERT_TRUE(o9.c && o9.humans && o8.h);
  EXPECT_EQ(o9.c->robname, "Robot FPE");
  EXPECT_EQ(o9.c->planninggrp, "Panda Teaching");
  // The seven joints belong to the separate o7. The world's own robot gets a name and planning
  // group but no joints, so code that counts joints through o9.c finds 0.
  EXPECT_TRUE(o9.c->jo.empty());
  EXPECT_NE(o9.c, &o7);
  EXPECT_NE(o9.c, &o8);
  EXPECT_EQ(o9.humans->humannum, 1);
  ASSERT_EQ(o9.objects.size(), 2u);
  ASSERT_TRUE(o9.objects[0] && o9.objects[1]);
  expectCube(*o9.objects[0]);
  expectBall(*o9.objects[1]);
  EXPECT_EQ(o8.h->grippos, std::vector<float>({ 12.1f, 14.3f, 18.2f }));
}

TEST(Scenario, InitialLinkValuesOfTheMonitor)
{
  robot o7;
  addlinkjoints(o7);
  namelinkjoints(o7);
  // Works on joints that are already there, so it follows addlinkjoints; entry 0 then holds the
  // values of link 1.
  setinitiallinkvalues(o7);
  ASSERT_EQ(o7.jo.size(), 7u);
  EXPECT_EQ(o7.jo[0].p1, std::vector<float>({ 1.3f, 10.1f, 9.4f }));
  EXPECT_EQ(o7.jo[6].p1, std::vector<float>({ 5.1f, 18.3f, 4.2f }));
  const quaternion& q6 = o7.jo[5].or2;
  const quaternion& q7 = o7.jo[6].or2;
  EXPECT_EQ(q7.x, 7.3);
  EXPECT_EQ(q7.y, 4.4);
  EXPECT_EQ(q7.z, 6.7);
  EXPECT_EQ(q7.w, 4.0);
  // Links 6 and 7 are expected to agree in x and w; y and z are checked for link 7 only.
  EXPECT_EQ(q6.x, q7.x);
  EXPECT_EQ(q6.w, q7.w);
  EXPECT_EQ(o7.jo[3].or2.w, 9.6);
}

TEST(Scenario, StoredTriplesReadBackInSinglePrecision)
{
  world world1;
  robotfpe* robot1 = nullptr;
  obstacle* obstacle1 = nullptr;
  graspobject* graspobject1 = nullptr;
  buildauditcell(world1, robot1, obstacle1, graspobject1);
  ASSERT_NE(obstacle1, nullptr);
  ASSERT_EQ(obstacle1->p1.size(), 3u);
  // 13.2 has no exact binary form. Stored as float it becomes the nearest single-precision value,
  // about 1.9e-7 lower, and widening to double does not restore the lost digits. Comparing a
  // stored triple with a double literal therefore fails, as the next line shows.
  EXPECT_EQ(static_cast<double>(obstacle1->p1[0]), 13.19999980926513671875);
  EXPECT_NE(static_cast<double>(obstacle1->p1[0]), 13.2);
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
