// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_SCENARIO_H
#define CELLWORK_DATALINK_SCENARIO_H

#include <string>

#include "datalink/graspobject.h"
#include "datalink/obstacle.h"
#include "datalink/robot.h"
#include "datalink/robotfpe.h"
#include "datalink/world.h"

// The reference cell: robot "Robot FPE" with the seven Panda links and a hand,
// one human, a cube (obstacle) and a ball (grasp object). Each program builds
// its own copy in one of two layouts and in its own order of steps.

// Number of arm links; link N is joint N - 1 of a robot's jo.
const int kLinkCount = 7;

// Transform frame of link n (1-based): "panda_link1" ... "panda_link7".
std::string linkname(int n);

// Connected layout, link_reporter's order: robot1 carries joints, robot values
// and hand and is world1's robot; the cube and ball are built but left out of
// world1.objects.
void buildreportercell(world& world1, robotfpe*& robot1, obstacle*& obstacle1,
                       graspobject*& graspobject1);

// Connected layout, cell_audit's order: the cube and ball are added to
// world1.objects before the joints, joints are appended and named in one
// loop, and robname stays empty.
void buildauditcell(world& world1, robotfpe*& robot1, obstacle*& obstacle1,
                    graspobject*& graspobject1);

// Split layout, in steps, because layout_probe runs its size test between
// adding and naming the joints and zone_monitor sets initial link values.
// Before these: create robot o7, robotfpe o8, world o9 and call o9.provision().
void addlinkjoints(robot& o7);
void namelinkjoints(robot& o7);
void setinitiallinkvalues(robot& o7);  // zone_monitor only
void finishsplitcell(robotfpe& o8, world& o9);

#endif
