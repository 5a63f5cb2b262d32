// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "registration_check.h"

#include <cstdio>
#include <string>
#include <utility>

#include <boost/make_shared.hpp>
#include <ros/callback_queue.h>
#include <ros/master.h>
#include <ros/ros.h>
#include <ros/xmlrpc_manager.h>
#include <xmlrpcpp/XmlRpcValue.h>

namespace
{
using std::chrono::steady_clock;

steady_clock::duration seconds(double s)
{
  return std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(s));
}

int64_t steadyNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

double secondsSince(int64_t ns)
{
  return 1e-9 * static_cast<double>(steadyNs() - ns);
}

// `lost`: the node ends for its supervisor to start it again (status 1).
void endNode(RegistrationCheck::State& state, RegistrationCheck::Verdict verdict, bool lost)
{
  state.lost = lost;
  state.found = verdict;
  ros::requestShutdown();
}

void check(RegistrationCheck::State& state)
{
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
    if (!state.unreachable)
    {
      state.unreachable = true;
      state.unreachable_since = steadyNs();
      state.found = RegistrationCheck::Verdict::MasterUnreachable;
    }
    else if (secondsSince(state.unreachable_since) >= kMasterGoneAfter)
    {
      ROS_ERROR("ROS master at %s has been unreachable for %g s: it is gone. Shutting down.", master.c_str(),
                kMasterGoneAfter);
      endNode(state, RegistrationCheck::Verdict::MasterLost, true);
    }
    return;
  }
  state.unreachable = false;
  if (!found)
  {
    ROS_ERROR("ROS master at %s no longer knows node %s: it was restarted, and a node does not register again. "
              "Shutting down.",
              master.c_str(), name.c_str());
    endNode(state, RegistrationCheck::Verdict::MasterLost, true);
    return;
  }
  const std::string& own = ros::XMLRPCManager::instance()->getServerURI();
  if (payload.getType() == XmlRpc::XmlRpcValue::TypeString && static_cast<std::string&>(payload) != own)
  {
    // Another node took this name. The master asks this one to shut down, and
    // that call may come after it already answers with the other's address:
    // it is given one more check period to arrive. When it cannot reach this
    // process (an address other hosts cannot resolve), the node ends by itself,
    // as roscpp ends it on the master's call: status 0, so that a supervisor
    // that restarts on failure never brings it back to take the name from the
    // newer node.
    if (!state.other_node)
    {
      state.other_node = true;
      return;
    }
    ROS_ERROR("ROS master at %s has node %s at %s, not at this process (%s): another node took the name, and "
              "the master's shutdown call did not reach this one. Shutting down.",
              master.c_str(), name.c_str(), static_cast<std::string&>(payload).c_str(), own.c_str());
    endNode(state, RegistrationCheck::Verdict::NameTaken, false);
    return;
  }
  state.other_node = false;
  state.found = RegistrationCheck::Verdict::MasterKnown;
}

class CheckCall : public ros::CallbackInterface
{
public:
  explicit CheckCall(std::shared_ptr<RegistrationCheck::State> state) : state_(std::move(state)) {}

  CallResult call() override
  {
    if (ros::ok() && !state_->lost)
    {
      state_->call_since = steadyNs();
      check(*state_);
      state_->call_since = 0;
    }
    state_->queued = false;
    return Success;
  }

private:
  std::shared_ptr<RegistrationCheck::State> state_;
};
}  // namespace

RegistrationCheck::RegistrationCheck()
  : state_(std::make_shared<State>()), next_(steady_clock::now() + seconds(kMasterCheckPeriod))
{
}

void RegistrationCheck::poll()
{
  const steady_clock::time_point now = steady_clock::now();
  if (now < next_ || state_->queued)
    return;
  next_ = now + seconds(kMasterCheckPeriod);
  state_->queued = true;
  ros::getGlobalCallbackQueue()->addCallback(boost::make_shared<CheckCall>(state_));
}

std::string RegistrationCheck::describe() const
{
  char text[96];
  const int64_t call = state_->call_since;
  if (call != 0 && secondsSince(call) >= kMasterCheckPeriod)
  {
    // A master that hangs holds the call: say so before its last answer.
    std::snprintf(text, sizeof text, "waiting %.1f s for the master's answer", secondsSince(call));
    return text;
  }
  switch (state_->found.load())
  {
    case Verdict::MasterKnown:
      return "known to the master";
    case Verdict::MasterUnreachable:
      std::snprintf(text, sizeof text, "master unreachable for %.1f s", secondsSince(state_->unreachable_since));
      return text;
    case Verdict::MasterLost:
      return "master gone or restarted: shutting down";
    case Verdict::NameTaken:
      return "name taken by another node: shutting down";
    default:
      return "not checked yet";
  }
}
