// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// The supervision's simulation per platform row: invariant violations per 10^5
// generated sequences (0 expected) and sequences per second.
// Usage: supervision_benchmark_test [sequences per row] (CELLWORK_SIM_SEED,
// CELLWORK_SIM_THREADS as for the unit test).
#include <cstdio>
#include <cstdlib>

#include "../test/unit/supervision_sim.h"

int main(int argc, char** argv)
{
  using namespace cellwork::supervision::sim;
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 100000;
  const unsigned threads = threadCount();
  std::printf("%-17s %10s %8s %12s %14s %10s %12s\n", "platform", "sequences", "healthy", "violations",
              "per 10^5", "seconds", "seq/s");
  int status = 0;
  for (Platform p : { Platform::stand_in, Platform::fake_controllers, Platform::chain })
  {
    const Summary sum = runMany(p, baseSeed(), count, threads);
    std::printf("%-17s %10llu %8llu %12llu %14.1f %10.2f %12.0f\n", platformName(p),
                static_cast<unsigned long long>(sum.sequences), static_cast<unsigned long long>(sum.healthy),
                static_cast<unsigned long long>(sum.violations), 1e5 * sum.violations / sum.sequences, sum.seconds,
                sum.sequences / sum.seconds);
    if (sum.violations)
    {
      std::printf("%s\n", sum.first_failure.c_str());
      status = 1;
    }
  }
  std::printf("threads: %u\n", threads);
  return status;
}
