// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// Builds cellwork's reference cell in cell_audit's layout, runs the integrity
// checks on it, then again with the humans record taken away.
#include <iostream>

#include <cellwork/datalink/checkworld.h>
#include <cellwork/datalink/scenario.h>

int main()
{
  world cell;
  robotfpe* robot = nullptr;
  obstacle* cube = nullptr;
  graspobject* ball = nullptr;
  buildauditcell(cell, robot, cube, ball);
  std::cout << "last link " << linkname(kLinkCount) << ", joints " << robot->jo.size() << std::endl;
  checkworld(cell, *robot, static_cast<unsigned int>(robot->jo.size()), true);
  cell.humans = nullptr;
  checkworld(cell, *robot, static_cast<unsigned int>(robot->jo.size()), true);
  return 0;
}
