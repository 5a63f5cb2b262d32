// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_WORLD_H
#define CELLWORK_DATALINK_WORLD_H

#include <vector>

#include "abstractobject.h"
#include "humanspace.h"
#include "robot.h"

/// \file
/// \brief The cell.

/// \brief The cell.
///
/// Its links are aggregations: the world never releases what they point to,
/// so a copy of a world shares its parts.
class world
{
public:
  /// Gives a freshly constructed world its own humans record, two blank
  /// objects and a plain robot; none of them is ever released.
  void provision()
  {
    humans = new humanspace();
    objects.push_back(new abstractobject());
    objects.push_back(new abstractobject());
    c = new robot();
  }

  humanspace* humans = nullptr;          ///< The humans record; null until provided.
  std::vector<abstractobject*> objects;  ///< The cell's objects (the reference cell has two).
  robot* c = nullptr;                    ///< The robot; may point to a robotfpe.
};

#endif
