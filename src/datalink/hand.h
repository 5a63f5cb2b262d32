// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_HAND_H
#define CELLWORK_DATALINK_HAND_H

#include <vector>

/// \file
/// \brief The gripper of a robotfpe.

/// \brief The gripper of a robotfpe.
class hand
{
public:
  std::vector<float> grippos;  ///< Gripper position triple, empty until assigned.
};

#endif
