// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_CYCLE_HEALTH_H
#define CELLWORK_CYCLE_HEALTH_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <diagnostic_updater/diagnostic_updater.h>
#include <ros/time.h>

#include "registration_check.h"

// What made a lookup fail: the link, why ("missing", "not finite", "stale",
// "ahead"), by how many seconds for a stale or early stamp, the Warn line's
// text, and the stamp of the transform judged (zero when none was found).
struct LookupFailure
{
  std::string link;
  std::string reason;
  double seconds = 0.0;
  std::string text;
  ros::Time stamp;
};

// A cycling program's health on /diagnostics, one status a second named after
// the program, hardware id "cellwork/<node>": cycles completed and dropped
// since the last status, the last failed lookup, the newest transform's age,
// the master check's state, and what the program adds. WARN when the period
// dropped cycles or the master is unreachable, ERROR when no cycle completed
// for a second or the master check ends the node.
//
// The status goes out from a thread of its own on the steady clock, so that
// it keeps coming while the main loop waits (a stopped simulated clock) and
// while the spinner waits for a master that hangs. It writes nothing to the log.
class CycleHealth
{
public:
  using Extension = std::function<void(diagnostic_updater::DiagnosticStatusWrapper&)>;

  // `more` adds key-values and levels of the program's own to every status, on the status thread.
  CycleHealth(const std::string& program, const RegistrationCheck& registration, Extension more = nullptr);
  ~CycleHealth();
  CycleHealth(const CycleHealth&) = delete;
  CycleHealth& operator=(const CycleHealth&) = delete;

  // One cycle of the main loop: complete or dropped, the failure that dropped
  // it, and the newest stamp among the transforms it looked up.
  void cycle(bool complete, const LookupFailure& failure, const ros::Time& newest);

private:
  void report(diagnostic_updater::DiagnosticStatusWrapper& status);
  void run();

  const RegistrationCheck& registration_;
  const Extension more_;
  diagnostic_updater::Updater updater_;

  std::mutex mutex_;  // guards what follows, between the main loop and the status thread
  int completed_ = 0;
  int dropped_ = 0;
  std::chrono::steady_clock::time_point last_complete_;
  LookupFailure last_failure_;
  ros::Time newest_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread thread_;
};

#endif
