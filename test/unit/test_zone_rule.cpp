// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// The per-link unsafe-position rule of zone_monitor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "runtime/zone_rule.h"

TEST(ZoneRule, AllThreeCoordinatesAtOrBelowTheThreshold)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case
  {
    std::vector<float> p1;
    float threshold;
    bool unsafe;
  };
  const std::vector<Case> cases = {
    { { 1.0f, 1.0f, 1.0f }, 1.0f, true },  // equality counts
    { { 1.0f, 1.0f, 1.01f }, 1.0f, false },
    { { 1.01f, 1.0f, 1.0f }, 1.0f, false },
    { { 1.0f, 1.01f, 1.0f }, 1.0f, false },
    { { 0.5f, -3.0f, 0.0f }, 1.0f, true },
    { { -0.1f, -0.2f, -0.3f }, 0.0f, true },
    { { -0.1f, -0.2f, 0.3f }, 0.0f, false },
    { { 0.0f, 0.0f, 0.0f }, 0.0f, true },
    { { -0.0f, 0.0f, -0.0f }, 0.0f, true },
    { { 1e-30f, 0.0f, 0.0f }, 0.0f, false },
    { { -inf, -inf, -inf }, 0.0f, true },
    { { inf, -1.0f, -1.0f }, 0.0f, false },
    // A NaN fails its comparison wherever it stands.
    { { nan, -1.0f, -1.0f }, 0.0f, false },
    { { -1.0f, nan, -1.0f }, 0.0f, false },
    { { -1.0f, -1.0f, nan }, 0.0f, false },
    { { nan, nan, nan }, 1.0f, false },
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(unsafe(cases[i].p1, cases[i].threshold), cases[i].unsafe) << "case " << i;
}

TEST(ZoneRule, ComparesTheNarrowedValue)
{
  // Above 1 in double precision, but it narrows to 1.0f and so is at the threshold.
  const double just_above = 1.00000001;
  ASSERT_GT(just_above, 1.0);
  const std::vector<float> p1 = { static_cast<float>(just_above), 1.0f, 1.0f };
  EXPECT_EQ(p1[0], 1.0f);
  EXPECT_TRUE(unsafe(p1, 1.0f));
  // The next float above 1 is beyond it.
  EXPECT_FALSE(unsafe({ std::nextafter(1.0f, 2.0f), 1.0f, 1.0f }, 1.0f));
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
