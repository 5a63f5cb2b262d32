// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "motion_guard.h"

#include <atomic>
#include <csignal>
#include <string>

#include <ros/console.h>
#include <ros/init.h>
#include <ros/xmlrpc_manager.h>

namespace
{
// The guard is one state, changed by compare-and-swap only: by interrupt() in
// a signal handler or roscpp's XML-RPC thread, and by beginMotion() and
// endMotion() on the thread that runs the motion.
//
//   state        | interrupt()               | beginMotion()   | endMotion()
//   -------------+---------------------------+-----------------+---------------------------
//   kIdle        | kInterrupted, passed on   | kMoving (true)  | -
//   kMoving      | kHeld                     | -               | kIdle
//   kHeld        | stays                     | -               | kInterrupted, passed on
//   kInterrupted | stays                     | stays (false)   | stays
enum GuardState : int
{
  kIdle,
  kMoving,
  kHeld,
  kInterrupted
};
std::atomic<int> g_state(kIdle);
static_assert(ATOMIC_INT_LOCK_FREE == 2, "signal handlers need a lock-free atomic");

const int kSignals[] = { SIGINT, SIGTERM };
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
struct sigaction g_previous[kSignalCount];
bool g_taken[kSignalCount];
bool g_master_requests_taken = false;

// Async-signal-safe: a lock-free atomic and ros::requestShutdown(), which only
// sets roscpp's flag (roscpp's own SIGINT handler calls it too).
void interrupt()
{
  for (;;)
  {
    int current = g_state.load();
    const int next = current == kIdle ? kInterrupted : current == kMoving ? kHeld : current;
    if (next == current)
      return;
    if (g_state.compare_exchange_weak(current, next))
    {
      if (next == kInterrupted)
        ros::requestShutdown();
      return;
    }
  }
}

void onSignal(int)
{
  interrupt();
}

// roscpp's own handler of the master's "shutdown" call, with its log lines,
// except that during a motion the shutdown waits for the stop.
void onShutdownRequest(XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result)
{
  if (params.getType() == XmlRpc::XmlRpcValue::TypeArray && params.size() > 1)
  {
    const std::string reason = params[1];
    ROS_LOG(ros::console::levels::Warn, ROSCONSOLE_ROOT_LOGGER_NAME ".roscpp", "Shutdown request received.");
    ROS_LOG(ros::console::levels::Warn, ROSCONSOLE_ROOT_LOGGER_NAME ".roscpp", "Reason given for shutdown: [%s]",
            reason.c_str());
    interrupt();
  }
  result = ros::xmlrpc::responseInt(1, "", 0);
}
}  // namespace

MotionGuard::MotionGuard()
{
  g_state = kIdle;
  // Only a signal that has a handler is taken; one left at its default or ignored stays so.
  for (int i = 0; i < kSignalCount; ++i)
  {
    struct sigaction current;
    sigaction(kSignals[i], nullptr, &current);
    g_taken[i] = !(current.sa_flags & SA_SIGINFO) && current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (!g_taken[i])
      continue;
    g_previous[i] = current;
    struct sigaction action = current;
    action.sa_handler = onSignal;
    sigaction(kSignals[i], &action, nullptr);
  }
}

MotionGuard::~MotionGuard()
{
  for (int i = 0; i < kSignalCount; ++i)
    if (g_taken[i])
      sigaction(kSignals[i], &g_previous[i], nullptr);
  // A motion left by an exception passes its interrupt on too.
  endMotion();
  // Completes a shutdown under way too (ros::shutdown() waits for roscpp's own),
  // so that the caller finds ros::ok() false.
  if (g_state == kInterrupted || ros::isShuttingDown())
    ros::shutdown();
  // A master request after the guard goes straight to the shutdown, as roscpp's would.
  g_state = kIdle;
}

void MotionGuard::takeMasterRequests()
{
  // Replaced once for the life of the process: outside a guard it behaves as roscpp's.
  if (g_master_requests_taken)
    return;
  ros::XMLRPCManager::instance()->unbind("shutdown");
  g_master_requests_taken = ros::XMLRPCManager::instance()->bind("shutdown", onShutdownRequest);
}

bool MotionGuard::interrupted() const
{
  const int state = g_state;
  return state == kHeld || state == kInterrupted;
}

bool MotionGuard::beginMotion()
{
  takeMasterRequests();
  if (!ros::ok() || ros::isShuttingDown())
    return false;
  int expected = kIdle;
  return g_state.compare_exchange_strong(expected, kMoving);
}

void MotionGuard::endMotion()
{
  int expected = kMoving;
  if (g_state.compare_exchange_strong(expected, kIdle) || expected != kHeld)
    return;
  g_state = kInterrupted;
  ros::requestShutdown();
}
