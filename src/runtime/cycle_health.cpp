// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "cycle_health.h"

#include <pthread.h>

#include <cstdint>
#include <utility>

#include <diagnostic_msgs/DiagnosticStatus.h>
#include <ros/this_node.h>

namespace
{
using diagnostic_msgs::DiagnosticStatus;
using std::chrono::steady_clock;

// A status whose program completed no cycle for this long is an error.
const double kNoCycleError = 1.0;

double secondsBetween(steady_clock::time_point from, steady_clock::time_point to)
{
  return std::chrono::duration<double>(to - from).count();
}
}  // namespace

// The idle time counts from construction, so a program that never completes a cycle turns to ERROR
// one second after this.
CycleHealth::CycleHealth(const std::string& program, const RegistrationCheck& registration, Extension more)
  : registration_(registration), more_(std::move(more)), last_complete_(steady_clock::now())
{
  updater_.setHardwareID("cellwork" + ros::this_node::getName());
  updater_.add(program, this, &CycleHealth::report);
  // Started last: run() uses the updater with its task added, and the members it locks and waits
  // on.
  thread_ = std::thread(&CycleHealth::run, this);
}

CycleHealth::~CycleHealth()
{
  {
    // Set under the mutex, so the stop cannot fall between run()'s test of stopping_ and its
    // sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a status in progress, which may still be calling more_ and registration_.
  thread_.join();
}

void CycleHealth::cycle(bool complete, const LookupFailure& failure, const ros::Time& newest)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (complete)
  {
    ++completed_;
    last_complete_ = steady_clock::now();
  }
  else
  {
    ++dropped_;
    // A later complete cycle leaves this in place, so the status keeps naming the last failure
    // after recovery.
    last_failure_ = failure;
  }
  // The latest cycle's, not the largest seen: a stamp from a clock that went back would stay the largest.
  if (!newest.isZero())
    newest_ = newest;
}

void CycleHealth::run()
{
  pthread_setname_np(pthread_self(), "diagnostics");
  const steady_clock::duration period =
      std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(updater_.getPeriod()));
  std::unique_lock<std::mutex> lock(mutex_);
  steady_clock::time_point next = steady_clock::now() + period;
  // A timeout returns false and sends a status; stopping_ returns true and ends the loop, even
  // when it was set during the update.
  while (!wake_.wait_until(lock, next, [this] { return stopping_; }))
  {
    // Advances from the planned time, not from now, so the time an update takes does not add up as
    // drift.
    next += period;
    // force_update() calls report() on this thread, which locks the same non-recursive mutex.
    lock.unlock();
    updater_.force_update();
    lock.lock();
  }
}

void CycleHealth::report(diagnostic_updater::DiagnosticStatusWrapper& status)
{
  int completed, dropped;
  double idle;
  LookupFailure failure;
  ros::Time newest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completed = completed_;
    dropped = dropped_;
    // Reset in the same locked section as the copy, so a cycle counts in exactly one status.
    completed_ = dropped_ = 0;
    idle = secondsBetween(last_complete_, steady_clock::now());
    failure = last_failure_;
    newest = newest_;
  }

  // Merging keeps the highest level; the first problem replaces "cycling" and later ones are
  // appended. With 3 drops and 1.2 s idle: ERROR, "3 cycles dropped; no complete cycle for 1.2 s".
  status.summary(DiagnosticStatus::OK, "cycling");
  if (dropped > 0)
    status.mergeSummaryf(DiagnosticStatus::WARN, "%d cycles dropped", dropped);
  if (idle >= kNoCycleError)
    status.mergeSummaryf(DiagnosticStatus::ERROR, "no complete cycle for %.1f s", idle);
  const RegistrationCheck::Verdict verdict = registration_.verdict();
  const std::string master = registration_.describe();
  if (verdict == RegistrationCheck::Verdict::MasterUnreachable)
    status.mergeSummary(DiagnosticStatus::WARN, master);
  else if (verdict == RegistrationCheck::Verdict::MasterLost || verdict == RegistrationCheck::Verdict::NameTaken)
    status.mergeSummary(DiagnosticStatus::ERROR, master);

  status.add("Cycles completed", completed);
  status.add("Cycles dropped", dropped);
  status.addf("Seconds since a complete cycle", "%.1f", idle);
  if (failure.link.empty())
  {
    status.add("Last failed lookup", "none");
  }
  else
  {
    status.add("Last failed lookup", failure.link);
    if (failure.reason == "stale" || failure.reason == "ahead")
      status.addf("Last failure", "%s by %.2f s", failure.reason.c_str(), failure.seconds);
    else
      status.add("Last failure", failure.reason);
    status.add("Last failure text", failure.text);
  }
  // The subtraction is signed because a stamp may lie ahead of now: 100.2 s seen at 100.0 s gives
  // "-0.20 s", where unsigned values would wrap.
  if (newest.isZero())
    status.add("Newest transform age", "none or static");
  else
    // In nanoseconds: ros::Duration throws on differences beyond 68 years.
    status.addf("Newest transform age", "%.2f s",
                1e-9 * static_cast<double>(static_cast<int64_t>(ros::Time::now().toNSec()) -
                                           static_cast<int64_t>(newest.toNSec())));
  status.add("Master check", master);
  // Runs last and without the mutex, so it can raise the level already merged and does not hold up
  // cycle().
  if (more_)
    more_(status);
}
