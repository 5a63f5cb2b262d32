// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_DATALINK_HUMANSPACE_H
#define CELLWORK_DATALINK_HUMANSPACE_H

/// \file
/// \brief The record of the humans in the cell.

/// \brief The record of the humans in the cell.
///
/// Every program writes humannum right after creating the record; zero only
/// keeps an unwritten value deterministic.
class humanspace
{
public:
  int humannum = 0;  ///< Number of humans detected in the cell.
};

#endif
