// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_ROBOTFPE_H
#define CELLWORK_DATALINK_ROBOTFPE_H

#include "hand.h"
#include "robot.h"

/// \file
/// \brief The robot variant with a hand.

/// \brief The robot variant with a hand.
///
/// The hand is aggregated: each robotfpe gets a new one at construction and
/// never releases it, so copies share it and it outlives the robot.
class robotfpe : public robot
{
public:
  /// Creates the robot with a hand of its own.
  robotfpe() : h(new hand())
  {
  }

  hand* h;  ///< The hand; never null after construction, never released.
};

#endif
