// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_GUARD_PROBER_H
#define CELLWORK_GUARD_PROBER_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace cellwork
{
namespace guard
{
// Probe answers, taken from the probers' threads by the guard's tick, and the
// count of those threads, so that the guard ends only after the last of them.
class Answers
{
public:
  void add(const std::string& node, double t);
  std::vector<std::pair<std::string, double>> take();

  void threadStarted();
  void threadEnded();
  // Whether every thread has ended within `within` s.
  bool waitThreads(double within);

private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::pair<std::string, double>> answers_;
  unsigned threads_ = 0;
};

// Seconds on the steady clock that the guard's decisions run on.
double steadyNow();

// Probes one node every `period` on threads of its own: a probe starts each
// period whatever earlier ones wait for, so that one lost packet (a TCP
// retransmission takes 1 s) costs one probe, not the probes behind it. A probe
// asks the master for the node's XML-RPC URI once, then calls getPid there
// within `timeout`; the pid of the first answer is the supervisor's, an answer
// with another pid (a new process on the same port) is none.
class Prober
{
public:
  Prober(const std::string& node, double period, double timeout, std::shared_ptr<Answers> answers);
  // The threads end after their probe under way, within `timeout`.
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // A new goal of the node: the process that sent it may be a new one.
  void restart();

  struct State;

private:
  std::shared_ptr<State> state_;
};
}  // namespace guard
}  // namespace cellwork

#endif
