// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_SCENARIO_H
#define CELLWORK_DATALINK_SCENARIO_H

#include <string>

#include "graspobject.h"
#include "obstacle.h"
#include "robot.h"
#include "robotfpe.h"
#include "world.h"

/// \file
/// \brief The reference cell and the steps that build it.
///
/// The reference cell: robot "Robot FPE" with the seven Panda links and a
/// hand, one human, a cube (obstacle) and a ball (grasp object). Each program
/// builds its own copy in one of two layouts and in its own order of steps.
/// Parts are allocated and never released (aggregation).

/// Number of arm links; link N is joint N - 1 of a robot's jo.
const int kLinkCount = 7;

/// Transform frame of a link.
/// \param n link number, 1-based
/// \return "panda_link1" ... "panda_link7"
std::string linkname(int n);

/// \brief Connected layout, link_reporter's order.
///
/// robot1 carries joints, robot values and hand and is world1's robot; the
/// cube and ball are built but left out of world1.objects.
/// \param world1 a freshly constructed world
/// \param[out] robot1 the new robot
/// \param[out] obstacle1 the new cube
/// \param[out] graspobject1 the new ball
void buildreportercell(world& world1, robotfpe*& robot1, obstacle*& obstacle1,
                       graspobject*& graspobject1);

/// \brief Connected layout, cell_audit's order.
///
/// The cube and ball are added to world1.objects before the joints, joints
/// are appended and named in one loop, and robname stays empty.
/// \param world1 a freshly constructed world
/// \param[out] robot1 the new robot
/// \param[out] obstacle1 the new cube
/// \param[out] graspobject1 the new ball
void buildauditcell(world& world1, robotfpe*& robot1, obstacle*& obstacle1,
                    graspobject*& graspobject1);

// Split layout, in steps: layout_probe runs its size test between adding and
// naming the joints, and zone_monitor sets initial link values. Before these:
// create robot o7, robotfpe o8, world o9 and call o9.provision().

/// \brief Split layout, step 1: appends the seven link joints, unnamed.
/// \param o7 the split layout's robot
void addlinkjoints(robot& o7);

/// \brief Split layout, step 2: names the link joints after their transform frames.
/// \param o7 the split layout's robot, after addlinkjoints
void namelinkjoints(robot& o7);

/// \brief Split layout, zone_monitor's step: sets the initial link positions and orientations.
/// \param o7 the split layout's robot, after addlinkjoints
void setinitiallinkvalues(robot& o7);

/// \brief Split layout, last step: names o9's robot and sets its values, sets
/// o8's hand position and o9's humans count, and makes o9's two objects the
/// cube and the ball.
/// \param o8 the split layout's robotfpe
/// \param o9 the split layout's world, provisioned
void finishsplitcell(robotfpe& o8, world& o9);

#endif
