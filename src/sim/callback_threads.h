// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_SIM_CALLBACK_THREADS_H
#define CELLWORK_SIM_CALLBACK_THREADS_H

#include <cstdint>

#include <ros/callback_queue.h>
#include <ros/node_handle.h>
#include <ros/spinner.h>

namespace cellwork_sim
{
// A callback queue with threads of its own: what is subscribed, advertised or timed through
// handle() waits behind nothing else of the node. Declared before the members that use its
// handle, so that the queue outlives them; stop() before they go away.
class CallbackThreads
{
public:
  explicit CallbackThreads(std::uint32_t threads, const ros::M_string& remappings = ros::M_string())
    : handle_(ros::NodeHandle(), "", remappings), spinner_(threads, &queue_)
  {
    handle_.setCallbackQueue(&queue_);
  }
  CallbackThreads(const CallbackThreads&) = delete;
  CallbackThreads& operator=(const CallbackThreads&) = delete;

  ros::NodeHandle& handle() { return handle_; }
  void start() { spinner_.start(); }
  // Returns once no callback of the queue runs any more.
  void stop() { spinner_.stop(); }

private:
  ros::CallbackQueue queue_;
  ros::NodeHandle handle_;
  ros::AsyncSpinner spinner_;
};

}  // namespace cellwork_sim

#endif  // CELLWORK_SIM_CALLBACK_THREADS_H
