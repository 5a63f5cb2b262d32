// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "guard/prober.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <ros/wall_timer.h>

#include "runtime/cell_owners.h"

namespace cellwork
{
namespace guard
{
using Clock = std::chrono::steady_clock;

void Answers::add(const std::string& node, double t)
{
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.emplace_back(node, t);
}

std::vector<std::pair<std::string, double>> Answers::take()
{
  // Swapping under the lock empties the list in constant time, so each answer is handed out once
  // and the caller works through them without holding up the probing threads.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, double>> out;
  out.swap(answers_);
  return out;
}

void Answers::threadStarted()
{
  std::lock_guard<std::mutex> lock(mutex_);
  ++threads_;
}

void Answers::threadEnded()
{
  std::lock_guard<std::mutex> lock(mutex_);
  --threads_;
  ended_.notify_all();
}

bool Answers::waitThreads(double within)
{
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before the first wait, so a count already at zero returns true at
  // once.
  return ended_.wait_for(lock, std::chrono::duration<double>(within), [this] { return threads_ == 0; });
}

double steadyNow()
{
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Shared with the threads, which outlive the Prober by their last probe.
struct Prober::State
{
  std::string node;
  double period;
  double timeout;
  std::shared_ptr<Answers> answers;
  std::mutex mutex;
  std::condition_variable stopped;
  bool stop = false;
  // Raised by restart(); a probe that began under an older value drops its result.
  unsigned generation = 0;
  std::string uri;
  int pid = 0;
};

namespace
{
void probeOnce(Prober::State& s)
{
  std::string uri;
  int pinned = 0;
  unsigned generation = 0;
  {
    // Copies are taken so that the lock is free during the network calls; otherwise one slow node
    // would block restart(), the destructor and the other probes.
    std::lock_guard<std::mutex> lock(s.mutex);
    uri = s.uri;
    pinned = s.pid;
    generation = s.generation;
  }
  // One deadline covers both calls: with a timeout of 1 s, a lookup that takes 0.3 s leaves 0.7 s
  // for the pid request.
  const double deadline = steadyNow() + s.timeout;
  if (uri.empty() && !lookupNode(s.node, &uri, ros::WallDuration(s.timeout)))
    return;
  int pid = 0;
  const double left = deadline - steadyNow();
  if (left <= 0.0 || !nodePid(uri, &pid, ros::WallDuration(left)))
    return;
  const double t = steadyNow();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.generation != generation)
    return;
  // Only an empty URI or zero pid is filled in, so when several first probes overlap, the earliest
  // to get here sets the values that the others must match.
  if (s.uri.empty())
    s.uri = uri;
  if (s.pid == 0)
    s.pid = pid;
  if (s.uri == uri && s.pid == pid && (pinned == 0 || pinned == pid))
    s.answers->add(s.node, t);
}

void probeLoop(std::shared_ptr<Prober::State> state, unsigned index, unsigned threads)
{
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(state->period));
  // Threads take turns: with a period of 0.25 s and 5 threads, thread 2 probes at 0.5 s, 1.75 s
  // and so on, and together they start one probe every 0.25 s.
  auto next = Clock::now() + step * index;
  for (;;)
  {
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      if (state->stopped.wait_until(lock, next, [&state] { return state->stop; }))
        break;
    }
    probeOnce(*state);
    next += step * threads;
    // A probe that took longer than its round (a busy machine) starts the next at once.
    if (next < Clock::now())
      next = Clock::now();
  }
  state->answers->threadEnded();
}
}  // namespace

Prober::Prober(const std::string& node, double period, double timeout, std::shared_ptr<Answers> answers)
  : state_(std::make_shared<State>())
{
  state_->node = node;
  state_->period = period;
  state_->timeout = timeout;
  state_->answers = std::move(answers);
  // Enough threads that one of them is free each period while the others wait up to `timeout`.
  const unsigned threads = static_cast<unsigned>(std::ceil(timeout / period)) + 1;
  for (unsigned i = 0; i < threads; ++i)
  {
    // Counted before the thread exists, so that waitThreads() cannot see zero while one is still
    // starting.
    state_->answers->threadStarted();
    std::thread(probeLoop, state_, i, threads).detach();
  }
}

Prober::~Prober()
{
  // Does not join: sleeping threads wake and leave, while one in a probe sees the flag at its next
  // wait and may still add an answer before that.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stop = true;
  state_->stopped.notify_all();
}

void Prober::restart()
{
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->generation;
  state_->uri.clear();
  state_->pid = 0;
}
}  // namespace guard
}  // namespace cellwork
