// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_QUATERNION_H
#define CELLWORK_DATALINK_QUATERNION_H

/// \file
/// \brief The orientation type of the world model.

/// \brief An orientation in the component order of the ROS transform messages.
///
/// The model gives no initial value; zero keeps an unwritten one deterministic.
class quaternion
{
public:
  double x = 0.0;  ///< Vector part, x.
  double y = 0.0;  ///< Vector part, y.
  double z = 0.0;  ///< Vector part, z.
  double w = 0.0;  ///< Scalar part.
};

#endif
