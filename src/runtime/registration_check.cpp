// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "registration_check.h"

#include <string>
#include <utility>

#include <boost/make_shared.hpp>
#include <ros/callback_queue.h>
#include <ros/master.h>
#include <ros/ros.h>
#include <ros/xmlrpc_manager.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include "check_cost.h"

namespace
{
using std::chrono::steady_clock;

steady_clock::duration seconds(double s)
{
  return std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(s));
}

void endnode(registrationcheck::state& state)
{
  state.lost = true;
  ros::requestShutdown();
}

void check(registrationcheck::state& state)
{
  checkcost::timer timing(checkcost::master);
  const std::string& name = ros::this_node::getName();
  XmlRpc::XmlRpcValue request, response, payload;
  request[0] = name;
  request[1] = name;
  // Without waiting: a master that refuses the connection fails the call at once.
  const bool found = ros::master::execute("lookupNode", request, response, payload, false);
  const bool answered = found || (response.getType() == XmlRpc::XmlRpcValue::TypeArray && response.size() >= 2 &&
                                  response[0].getType() == XmlRpc::XmlRpcValue::TypeInt);
  const std::string& master = ros::master::getURI();
  if (!answered)
  {
    const steady_clock::time_point now = steady_clock::now();
    if (!state.unreachable)
    {
      state.unreachable = true;
      state.unreachablesince = now;
    }
    else if (now - state.unreachablesince >= seconds(kMasterGoneAfter))
    {
      ROS_ERROR("ROS master at %s has been unreachable for %g s: it is gone. Shutting down.", master.c_str(),
                kMasterGoneAfter);
      endnode(state);
    }
    return;
  }
  state.unreachable = false;
  if (!found)
  {
    ROS_ERROR("ROS master at %s no longer knows node %s: it was restarted, and a node does not register again. "
              "Shutting down.",
              master.c_str(), name.c_str());
    endnode(state);
    return;
  }
  const std::string& own = ros::XMLRPCManager::instance()->getServerURI();
  if (payload.getType() == XmlRpc::XmlRpcValue::TypeString && static_cast<std::string&>(payload) != own)
  {
    ROS_ERROR("ROS master at %s has node %s at %s, not at this process (%s): it was restarted. Shutting down.",
              master.c_str(), name.c_str(), static_cast<std::string&>(payload).c_str(), own.c_str());
    endnode(state);
  }
}

class checkcall : public ros::CallbackInterface
{
public:
  explicit checkcall(std::shared_ptr<registrationcheck::state> state) : state_(std::move(state)) {}

  CallResult call() override
  {
    if (ros::ok() && !state_->lost)
      check(*state_);
    state_->queued = false;
    return Success;
  }

private:
  std::shared_ptr<registrationcheck::state> state_;
};
}  // namespace

registrationcheck::registrationcheck()
  : state_(std::make_shared<state>()), next_(steady_clock::now() + seconds(kMasterCheckPeriod))
{
}

void registrationcheck::poll()
{
  if (!checkcost::enabled())
    return;
  checkcost::timer timing(checkcost::poll);
  const steady_clock::time_point now = steady_clock::now();
  if (now < next_ || state_->queued)
    return;
  next_ = now + seconds(kMasterCheckPeriod);
  state_->queued = true;
  ros::getGlobalCallbackQueue()->addCallback(boost::make_shared<checkcall>(state_));
}
