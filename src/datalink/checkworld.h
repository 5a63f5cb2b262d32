// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_CHECKWORLD_H
#define CELLWORK_DATALINK_CHECKWORLD_H

#include "robotfpe.h"
#include "world.h"

/// \file
/// \brief The integrity checks of a built scenario.

/// \brief Logs the integrity of a built scenario (logger "ros.cellwork").
///
/// The joint count compared with 7, the world's object count compared with 2
/// (only when countobjects is set), and one error line for each missing
/// aggregation link (robot FPE's hand, the world's humans record, robot and
/// two object slots). It only reads the model and never stops the caller.
/// \param w the world to check
/// \param fpe the robot whose hand is checked
/// \param jointcount the joint count to compare with 7
/// \param countobjects whether to compare the world's object count with 2
void checkworld(const world& w, const robotfpe& fpe, unsigned int jointcount, bool countobjects);

#endif
