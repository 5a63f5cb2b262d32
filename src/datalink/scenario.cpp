// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "datalink/scenario.h"

namespace
{
// Takes the base class because the cube is an obstacle in the connected layouts but a plain
// abstractobject in the split one.
void setcube(abstractobject& cube)
{
  cube.name = "Cube";
  cube.size = { 5.2f, 7.5f, 9.1f };
  cube.p1 = { 13.2f, 14.1f, 17.5f };
  cube.x = 2.3;
  cube.y = 1.2;
  cube.z = 0.2;
  cube.w = 0.1;
}

void setball(abstractobject& ball)
{
  ball.name = "Ball";
  ball.size = { 1.3f, 2.1f, 3.2f };
  ball.p1 = { 12.5f, 16.4f, 17.3f };
  ball.x = 1.1;
  ball.y = 1.4;
  ball.z = 1.6;
  ball.w = 1.9;
}

void setflagsandgroup(robot& r)
{
  r.of = true;
  r.moving = false;
  r.grasppos = true;
  r.planninggrp = "Panda Teaching";
}

void setgrippos(hand& h)
{
  h.grippos = { 12.1f, 14.3f, 18.2f };
}
}  // namespace

std::string linkname(int n)
{
  return "panda_link" + std::to_string(n);
}

void buildreportercell(world& world1, robotfpe*& robot1, obstacle*& obstacle1,
                       graspobject*& graspobject1)
{
  robot1 = new robotfpe();
  // The world and the caller share one robot, so the values set through robot1 below also show
  // through world1.c.
  world1.c = robot1;
  world1.humans = new humanspace();
  world1.humans->humannum = 1;
  // The joints must exist before namelinkjoints, which indexes them without a check.
  addlinkjoints(*robot1);
  namelinkjoints(*robot1);
  robot1->robname = "Robot FPE";
  setflagsandgroup(*robot1);
  setgrippos(*robot1->h);
  obstacle1 = new obstacle();
  setcube(*obstacle1);
  graspobject1 = new graspobject();
  setball(*graspobject1);
}

void buildauditcell(world& world1, robotfpe*& robot1, obstacle*& obstacle1,
                    graspobject*& graspobject1)
{
  robot1 = new robotfpe();
  world1.c = robot1;
  world1.humans = new humanspace();
  world1.humans->humannum = 1;
  obstacle1 = new obstacle();
  setcube(*obstacle1);
  // The cube takes slot 0 and the ball slot 1, the same order that finishsplitcell uses.
  world1.objects.push_back(obstacle1);
  graspobject1 = new graspobject();
  setball(*graspobject1);
  world1.objects.push_back(graspobject1);
  for (int i = 0; i < kLinkCount; ++i)
  {
    robot1->jo.push_back(joint());
    // Index i is the joint just appended only because the new robot starts with an empty jo; i = 0
    // names panda_link1.
    robot1->jo[i].name = "panda_link" + std::to_string(i + 1);
  }
  setgrippos(*robot1->h);
  setflagsandgroup(*robot1);
}

// Appends without clearing: a second call would leave 14 joints, of which namelinkjoints names the
// first seven.
void addlinkjoints(robot& o7)
{
  for (int i = 0; i < kLinkCount; ++i)
    o7.jo.push_back(joint());
}

void namelinkjoints(robot& o7)
{
  for (int n = 1; n <= kLinkCount; ++n)
    o7.jo[n - 1].name = linkname(n);
}

void setinitiallinkvalues(robot& o7)
{
  struct linkvalues
  {
    float p[3];
    double q[4];  // x, y, z, w
  };
  // Row i belongs to link i + 1. The quaternions are not normalised (the first has a norm of about
  // 11.2), so they are not usable as rotations as they stand.
  static const linkvalues values[kLinkCount] = {
    { { 1.3f, 10.1f, 9.4f }, { 1.2, 5.3, 6.5, 7.4 } },
    { { 14.7f, 11.3f, 6.5f }, { 2.5, 3.6, 5.8, 4.9 } },
    { { 4.9f, 13.8f, 7.7f }, { 5.1, 1.2, 9.9, 6.8 } },
    { { 2.4f, 12.5f, 1.6f }, { 6.3, 3.4, 8.5, 9.6 } },
    { { 3.1f, 16.2f, 5.3f }, { 8.2, 2.6, 7.9, 5.5 } },
    { { 11.5f, 15.4f, 3.4f }, { 7.3, 4.4, 6.7, 4.0 } },
    { { 5.1f, 18.3f, 4.2f }, { 7.3, 4.4, 6.7, 4.0 } },
  };
  for (int i = 0; i < kLinkCount; ++i)
  {
    quaternion& q = o7.jo[i].or2;
    q.x = values[i].q[0];
    q.y = values[i].q[1];
    q.z = values[i].q[2];
    q.w = values[i].q[3];
  }
  for (int i = 0; i < kLinkCount; ++i)
    o7.jo[i].p1 = { values[i].p[0], values[i].p[1], values[i].p[2] };
}

// Needs a provisioned world, since the robot, the humans record and both object slots are
// dereferenced unchecked. The name and flags go to the world's own robot; o8 receives only the
// hand position.
void finishsplitcell(robotfpe& o8, world& o9)
{
  o9.c->robname = "Robot FPE";
  setflagsandgroup(*o9.c);
  setgrippos(*o8.h);
  o9.humans->humannum = 1;
  setcube(*o9.objects[0]);
  setball(*o9.objects[1]);
}
