// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_ZONE_RULE_H
#define CELLWORK_ZONE_RULE_H

#include <vector>

// A link is in its unsafe region when x, y and z are all at or below the
// link's threshold. The comparison is made on the stored single-precision
// values, so a coordinate that narrows to the threshold counts as at it; a
// NaN fails its comparison and never makes a link unsafe.
inline bool unsafe(const std::vector<float>& p1, float threshold)
{
  return p1[0] <= threshold && p1[1] <= threshold && p1[2] <= threshold;
}

#endif
