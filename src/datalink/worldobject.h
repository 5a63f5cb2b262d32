// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_WORLDOBJECT_H
#define CELLWORK_DATALINK_WORLDOBJECT_H

#include <string>
#include <vector>

/// \file
/// \brief The base class of the world model.

/// \brief The common part of everything that has a place in the cell.
class worldobject
{
public:
  /// Creates an object at (0, 0, 0) with an empty name.
  worldobject() : x(0.0), y(0.0), z(0.0), w(0.0)
  {
    // Callers index elements 0..2 without checking, so the triple exists from the start.
    p1.resize(3);
  }

  /// Position x, y, z in metres in the "world" frame; always three elements.
  std::vector<float> p1;
  /// Name; for a joint, the link's transform frame ("panda_link1" ...).
  std::string name;
  double x;  ///< Free coordinate, unused by the programs.
  double y;  ///< Free coordinate, unused by the programs.
  double z;  ///< Free coordinate, unused by the programs.
  double w;  ///< Free coordinate, unused by the programs.
};

#endif
