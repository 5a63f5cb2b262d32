// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_REGISTRATION_CHECK_H
#define CELLWORK_REGISTRATION_CHECK_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// How often a cycling program asks its master about itself, and how long the
// master may stay unreachable before it counts as gone for good.
const double kMasterCheckPeriod = 1.0;
const double kMasterGoneAfter = 5.0;

// roscpp registers a node with its master at start and never again: under a
// restarted master the node runs on unregistered, deaf to publishers that
// start later. This check asks the master, once per kMasterCheckPeriod,
// whether it still knows this node at this process's address. A master that
// no longer does (it was restarted or replaced) or that stays unreachable for
// kMasterGoneAfter ends the node: one Error line, then the orderly shutdown
// that Ctrl-C starts, and lost() turns true so that the program ends with a
// non-zero status for its supervisor to restart it. A master that knows the
// name at another process's address (another node took it) ends the node with
// one Error line as well, but not as lost: the newer node keeps the name. A
// master that is stopped for a while answers late, as the same master, and
// ends nothing.
//
// poll() runs in the main thread's cycle and only queues the check on the
// global callback queue: the spinner's thread makes the call, so a master that
// hangs holds up that thread, never the cycle.
class RegistrationCheck
{
public:
  // What the checks found so far, as the program's health status shows it.
  enum class Verdict
  {
    MasterPending,      // no check has answered yet
    MasterKnown,        // the master knows this node here
    MasterUnreachable,  // the last checks found no master
    MasterLost,         // the master is gone or was restarted: the node ends
    NameTaken           // another node has this node's name: the node ends
  };

  struct State
  {
    std::atomic<bool> queued{ false };
    std::atomic<bool> lost{ false };
    std::atomic<Verdict> found{ Verdict::MasterPending };
    // Steady-clock nanoseconds: when the master became unreachable, and when
    // the call now in flight started (0: none in flight).
    std::atomic<int64_t> unreachable_since{ 0 };
    std::atomic<int64_t> call_since{ 0 };
    // Used by the spinner's thread alone: whether the last checks found the
    // master unreachable, and whether the last one found another process
    // registered under this node's name.
    bool unreachable = false;
    bool other_node = false;
  };

  RegistrationCheck();
  void poll();
  bool lost() const { return state_->lost; }
  Verdict verdict() const { return state_->found; }
  // The master check's state in words: "known to the master", "waiting 2.0 s
  // for the master's answer", "master unreachable for 3.0 s", ...
  std::string describe() const;

private:
  // Shared with a queued check, which may outlive this object at shutdown.
  std::shared_ptr<State> state_;
  std::chrono::steady_clock::time_point next_;
};

#endif
