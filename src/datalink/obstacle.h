// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_OBSTACLE_H
#define CELLWORK_DATALINK_OBSTACLE_H

#include "abstractobject.h"

/// \file
/// \brief Objects that the robot must avoid.

/// \brief A cell object that the robot must avoid.
class obstacle : public abstractobject
{
};

#endif
