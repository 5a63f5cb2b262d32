// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_JOINT_H
#define CELLWORK_DATALINK_JOINT_H

#include "quaternion.h"
#include "worldobject.h"

/// \file
/// \brief One link of the arm.

/// \brief One link of the arm: name is the link's transform frame, p1 its
/// position and or2 its orientation in the "world" frame.
class joint : public worldobject
{
public:
  quaternion or2;  ///< Orientation in the "world" frame.
};

#endif
