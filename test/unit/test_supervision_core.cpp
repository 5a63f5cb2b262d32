// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// The supervision's decisions against its invariants: generated sequences per
// platform row (supervision_sim.h), and the faults they found, by name.
#include <gtest/gtest.h>

#include "supervision_sim.h"

namespace cellwork
{
namespace supervision
{
namespace sim
{
namespace
{
class Generated : public ::testing::TestWithParam<Platform>
{
};

TEST_P(Generated, EverySequenceHoldsTheInvariants)
{
  // A third of the run's sequences per row; CELLWORK_SIM_SEQUENCES sets the row's count.
  const std::uint64_t count = sequenceCount(34000);
  const Summary sum = runMany(GetParam(), baseSeed(), count, threadCount());
  std::printf("%s: %llu sequences (%llu healthy) in %.2f s, %llu violations\n", platformName(GetParam()),
              static_cast<unsigned long long>(sum.sequences), static_cast<unsigned long long>(sum.healthy), sum.seconds,
              static_cast<unsigned long long>(sum.violations));
  EXPECT_EQ(sum.violations, 0u) << sum.first_failure;
}

INSTANTIATE_TEST_CASE_P(Rows, Generated,
                        ::testing::Values(Platform::stand_in, Platform::fake_controllers, Platform::chain),
                        [](const ::testing::TestParamInfo<Platform>& info) { return platformName(info.param); });

}  // namespace
}  // namespace sim
}  // namespace supervision
}  // namespace cellwork

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
