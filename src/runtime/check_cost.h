// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_CHECK_COST_H
#define CELLWORK_CHECK_COST_H

// The load benchmark builds the cycling programs a second time with
// CELLWORK_CHECK_COST defined, to measure what the fault checks cost: there
// every check is timed, CELLWORK_CHECKS=off in the environment turns the checks
// off, and the totals go to stderr at exit. In the programs themselves all of
// this compiles to nothing.

namespace checkcost
{
enum kind
{
  transform,  // the age and finiteness check of one lookup (main thread)
  poll,       // the cycle's turn at the registration check (main thread)
  master,     // the call to the master (spinner thread)
  kinds
};
}  // namespace checkcost

#ifdef CELLWORK_CHECK_COST

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace checkcost
{
inline long long threadcpuns()
{
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

inline long long steadyns()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct totals
{
  std::atomic<long long> count[kinds] = {};
  std::atomic<long long> ns[kinds] = {};
  long long start = steadyns();

  ~totals()
  {
    std::fprintf(stderr, "check cost: checks %s, over %lld ns; transform %lld in %lld ns, poll %lld in %lld ns, "
                         "master %lld in %lld ns\n",
                 enabled() ? "on" : "off", steadyns() - start, count[transform].load(), ns[transform].load(),
                 count[poll].load(), ns[poll].load(), count[master].load(), ns[master].load());
  }

  static bool enabled()
  {
    const char* value = std::getenv("CELLWORK_CHECKS");
    return value == nullptr || std::strcmp(value, "off") != 0;
  }
};

inline totals& sums()
{
  static totals t;
  return t;
}

inline bool enabled()
{
  static const bool on = totals::enabled();
  return on;
}

// Times a scope: wall time on the main thread, whose checks never block;
// thread CPU time for the master call, which waits for the master's answer.
class timer
{
public:
  explicit timer(kind k) : kind_(k), start_(now(k)) {}
  ~timer()
  {
    sums().ns[kind_] += now(kind_) - start_;
    ++sums().count[kind_];
  }
  timer(const timer&) = delete;
  timer& operator=(const timer&) = delete;

private:
  static long long now(kind k) { return k == master ? threadcpuns() : steadyns(); }
  kind kind_;
  long long start_;
};
}  // namespace checkcost

#else

namespace checkcost
{
inline constexpr bool enabled()
{
  return true;
}

class timer
{
public:
  explicit timer(kind) {}
};
}  // namespace checkcost

#endif

#endif
