// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "motion_guard.h"

#include <atomic>
#include <csignal>
#include <string>
#include <utility>

#include <ros/console.h>
#include <ros/init.h>
#include <ros/xmlrpc_manager.h>

namespace
{
constexpr int kMasterRequest = -1;
const int kSignals[] = { SIGINT, SIGTERM };
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
const ros::WallDuration kTickPeriod(0.01);
// A goal sent just after a stop is stopped by the next one.
const ros::WallDuration kStopAgain(0.1);
// How long a stop may take to end the motion before the interrupt is passed on anyway.
const ros::WallDuration kStopLimit(0.5);

static_assert(ATOMIC_INT_LOCK_FREE == 2 && ATOMIC_BOOL_LOCK_FREE == 2, "signal handlers need lock-free atomics");

// Shared with the signal handlers and the XML-RPC thread. g_moving and
// g_interrupted are written and read in opposite orders by move() and by the
// interrupt paths, so that either the motion sees the interrupt and does not
// start, or the interrupt sees the motion and waits for its stop.
std::atomic<bool> g_moving(false);
std::atomic<bool> g_interrupted(false);
std::atomic<int> g_pending(0);  // an interrupt not yet passed on: a signal, kMasterRequest, or 0
struct sigaction g_previous[kSignalCount];
bool g_taken[kSignalCount];
bool g_master_request_bound = false;

// Hands the pending interrupt to whoever would have had it; safe in a signal handler.
void passon()
{
  const int why = g_pending.exchange(0);
  if (why == kMasterRequest)
    ros::requestShutdown();
  for (int i = 0; i < kSignalCount; ++i)
    if (why == kSignals[i] && g_taken[i])
      g_previous[i].sa_handler(why);
}

void interrupt(int why)
{
  g_pending = why;
  g_interrupted = true;
  if (!g_moving)
    passon();
}

void onsignal(int sig)
{
  interrupt(sig);
}

// roscpp's own handler of the master's "shutdown" call, with its log lines,
// except that during a motion the shutdown waits for the stop.
void onshutdownrequest(XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result)
{
  if (params.getType() == XmlRpc::XmlRpcValue::TypeArray && params.size() > 1)
  {
    const std::string reason = params[1];
    ROS_LOG(ros::console::levels::Warn, ROSCONSOLE_ROOT_LOGGER_NAME ".roscpp", "Shutdown request received.");
    ROS_LOG(ros::console::levels::Warn, ROSCONSOLE_ROOT_LOGGER_NAME ".roscpp", "Reason given for shutdown: [%s]",
            reason.c_str());
    interrupt(kMasterRequest);
  }
  result = ros::xmlrpc::responseInt(1, "", 0);
}
}  // namespace

motionguard::motionguard(std::function<void()> stop) : stop_(std::move(stop))
{
  g_interrupted = false;
  g_pending = 0;
  timer_ = node_handle_.createWallTimer(kTickPeriod, &motionguard::ontick, this, false, false);

  // Only handlers can be passed on to; a signal left at its default or ignored stays so.
  for (int i = 0; i < kSignalCount; ++i)
  {
    struct sigaction current;
    sigaction(kSignals[i], nullptr, &current);
    g_taken[i] = !(current.sa_flags & SA_SIGINFO) && current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (!g_taken[i])
      continue;
    g_previous[i] = current;
    struct sigaction action = current;
    action.sa_handler = onsignal;
    sigaction(kSignals[i], &action, nullptr);
  }
}

motionguard::~motionguard()
{
  for (int i = 0; i < kSignalCount; ++i)
    if (g_taken[i])
      sigaction(kSignals[i], &g_previous[i], nullptr);
  passon();
  // Completes a shutdown under way too (ros::shutdown() waits for roscpp's own),
  // so that the caller finds ros::ok() false.
  if (g_interrupted || ros::isShuttingDown())
    ros::shutdown();
}

void motionguard::takemasterrequests()
{
  // Replaced once for the life of the process: outside a guard it behaves as roscpp's.
  if (g_master_request_bound)
    return;
  ros::XMLRPCManager::instance()->unbind("shutdown");
  g_master_request_bound = ros::XMLRPCManager::instance()->bind("shutdown", onshutdownrequest);
}

bool motionguard::interrupted() const
{
  return g_interrupted;
}

bool motionguard::move(const std::function<void()>& motion)
{
  takemasterrequests();
  g_moving = true;
  if (g_interrupted)
  {
    g_moving = false;
    passon();
    return false;
  }
  timer_.start();
  motion();
  // Stopping the timer waits for a tick in progress, so no stop follows the motion's end.
  timer_.stop();
  g_moving = false;
  passon();
  return true;
}

void motionguard::ontick(const ros::WallTimerEvent&)
{
  if (!g_interrupted)
    return;
  const ros::WallTime now = ros::WallTime::now();
  if (first_stop_.isZero())
  {
    ROS_WARN("Interrupted during the motion: stopping the arm");
    first_stop_ = now;
  }
  if (last_stop_.isZero() || now - last_stop_ >= kStopAgain)
  {
    stop_();
    last_stop_ = now;
  }
  if (now - first_stop_ >= kStopLimit)
    passon();
}
