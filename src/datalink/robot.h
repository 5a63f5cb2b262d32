// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_ROBOT_H
#define CELLWORK_DATALINK_ROBOT_H

#include <string>
#include <vector>

#include "joint.h"
#include "worldobject.h"

/// \file
/// \brief The robot of the cell.

/// \brief The robot of the cell; jo holds the link joints by value, link N at index N - 1.
class robot : public worldobject
{
public:
  std::string robname;       ///< Display name ("Robot FPE" in the reference cell).
  std::vector<joint> jo;     ///< The link joints, link 1 first.
  bool of = false;           ///< Flag of the model, set by the scenarios.
  bool moving = false;       ///< Whether the robot is moving.
  bool grasppos = false;     ///< Whether the robot is at a grasp position.
  std::string planninggrp;   ///< A label only; motions use the MoveIt group "panda_arm".
};

#endif
