// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_GRASPOBJECT_H
#define CELLWORK_DATALINK_GRASPOBJECT_H

#include "abstractobject.h"

/// \file
/// \brief Objects that the robot may grasp.

/// \brief A cell object that the robot may grasp.
class graspobject : public abstractobject
{
};

#endif
