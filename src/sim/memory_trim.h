// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_SIM_MEMORY_TRIM_H
#define CELLWORK_SIM_MEMORY_TRIM_H

#include <malloc.h>

#include <atomic>

namespace cellwork_sim
{
// Memory freed after a large request goes back to the system, not only to the heap: what frees
// such memory marks a trim due, and a timer (the request gate's) runs it.
class MemoryTrim
{
public:
  void due() { due_ = true; }
  void runIfDue()
  {
    if (due_.exchange(false))
      malloc_trim(0);
  }

private:
  std::atomic<bool> due_{ false };
};

}  // namespace cellwork_sim

#endif  // CELLWORK_SIM_MEMORY_TRIM_H
