// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_HARDWARE_CYCLE_CLOCK_H
#define CELLWORK_HARDWARE_CYCLE_CLOCK_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace cellwork_hardware
{
// The control loop's fixed rate on the steady clock: wait() sleeps until the next
// cycle is due and returns the time since the previous cycle began. A cycle that
// begins more than one period after it was due counts as late; the schedule then
// starts again from it, so that a stall is not followed by a burst of cycles.
class CycleClock
{
public:
  using Clock = std::chrono::steady_clock;

  explicit CycleClock(double rate)
    : period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate)))
    , due_(Clock::now())
    , begun_(due_)
  {
  }

  double wait()
  {
    due_ += period_;
    std::this_thread::sleep_until(due_);
    const Clock::time_point now = Clock::now();
    const Clock::duration delay = now - due_;
    if (delay > period_)
    {
      ++late_;
      longest_delay_ = std::max(longest_delay_, delay);
      due_ = now;
    }
    ++cycles_;
    const double elapsed = std::chrono::duration<double>(now - begun_).count();
    begun_ = now;
    return elapsed;
  }

  std::uint64_t cycles() const { return cycles_; }
  std::uint64_t late() const { return late_; }
  double longestDelay() const { return std::chrono::duration<double>(longest_delay_).count(); }

private:
  Clock::duration period_;
  Clock::time_point due_;
  Clock::time_point begun_;
  std::uint64_t cycles_ = 0;
  std::uint64_t late_ = 0;
  Clock::duration longest_delay_ = Clock::duration::zero();
};

// What a cycle that began `elapsed` s after the previous one hands the
// controllers and the arm as its period.
struct CyclePeriod
{
  double period = 0.0;  // s
  bool stalled = false;
};

// A cycle that began more than `stall_periods` nominal periods after the previous
// one is a stall: the loop did not run for that long, so the arm was not
// commanded, and catching up in one cycle would move each joint by all that time
// at once. Such a cycle advances by one nominal period, and the caller treats it
// as a fault. Every other cycle advances by the time that passed, so that a late
// cycle does not slow the motion down; never by more than `stall_periods`
// periods, so no joint moves more in one cycle than its velocity limit allows
// in that time.
inline CyclePeriod boundCycle(double elapsed, double period, double stall_periods)
{
  CyclePeriod cycle;
  cycle.stalled = elapsed > stall_periods * period;
  cycle.period = cycle.stalled ? period : elapsed;
  return cycle;
}

}  // namespace cellwork_hardware

#endif  // CELLWORK_HARDWARE_CYCLE_CLOCK_H
