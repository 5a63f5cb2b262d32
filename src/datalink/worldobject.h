// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_WORLDOBJECT_H
#define CELLWORK_DATALINK_WORLDOBJECT_H

#include <string>
#include <vector>

// The common part of everything that has a place in the cell.
class worldobject
{
public:
  worldobject() : x(0.0), y(0.0), z(0.0), w(0.0)
  {
    // Callers index elements 0..2 without checking, so the triple exists from the start.
    p1.resize(3);
  }

  std::vector<float> p1;  // position x, y, z
  std::string name;
  double x;
  double y;
  double z;
  double w;
};

#endif
