// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_REGISTRATION_CHECK_H
#define CELLWORK_REGISTRATION_CHECK_H

#include <atomic>
#include <chrono>
#include <memory>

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
// non-zero status for its supervisor to restart it. A master that is stopped
// for a while answers late, as the same master, and ends nothing.
//
// poll() runs in the main thread's cycle and only queues the check on the
// global callback queue: the spinner's thread makes the call, so a master that
// hangs holds up that thread, never the cycle.
class registrationcheck
{
public:
  struct state
  {
    std::atomic<bool> queued{ false };
    std::atomic<bool> lost{ false };
    // Used by the spinner's thread alone: whether the last checks found the
    // master unreachable, and since when.
    bool unreachable = false;
    std::chrono::steady_clock::time_point unreachablesince;
  };

  registrationcheck();
  void poll();
  bool lost() const { return state_->lost; }

private:
  // Shared with a queued check, which may outlive this object at shutdown.
  std::shared_ptr<state> state_;
  std::chrono::steady_clock::time_point next_;
};

#endif
