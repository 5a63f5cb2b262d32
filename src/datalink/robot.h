// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_ROBOT_H
#define CELLWORK_DATALINK_ROBOT_H

#include <string>
#include <vector>

#include "datalink/joint.h"
#include "datalink/worldobject.h"

// The robot of the cell; jo holds the link joints by value, link N at index N - 1.
class robot : public worldobject
{
public:
  std::string robname;
  std::vector<joint> jo;
  bool of = false;
  bool moving = false;
  bool grasppos = false;
  std::string planninggrp;  // a label only; motions use the MoveIt group "panda_arm"
};

#endif
