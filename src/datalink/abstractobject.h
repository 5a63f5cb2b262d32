// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_ABSTRACTOBJECT_H
#define CELLWORK_DATALINK_ABSTRACTOBJECT_H

#include <vector>

#include "worldobject.h"

/// \file
/// \brief Objects in the cell.

/// \brief An object in the cell; its subclass tells whether it can be grasped.
class abstractobject : public worldobject
{
public:
  std::vector<float> size;  ///< Extent triple in metres, empty until assigned.
};

#endif
