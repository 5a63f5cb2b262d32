// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "hardware/position_keeper.h"

#include <chrono>
#include <map>
#include <sstream>

#include <ros/master.h>
#include <ros/this_node.h>
#include <xmlrpcpp/XmlRpcClient.h>

#include "hardware/arm_description.h"

namespace cellwork_hardware
{
namespace
{
const char* const kParam = "last_positions";
// How long one write may wait for the master: roscpp's own setParam waits for
// it without a limit, and a stopped master must not keep the node from ending.
const double kWriteTimeout = 0.5;

// setParam with a time limit (XmlRpcClient's execute() has none).
class TimedClient : public XmlRpc::XmlRpcClient
{
public:
  TimedClient() : XmlRpcClient(ros::master::getHost().c_str(), static_cast<int>(ros::master::getPort()), "/") {}

  // Sends the request without blocking, then runs the client's dispatcher in slices of up to 0.05
  // s. True only when an answer came and was no XML-RPC fault.
  bool setParam(const std::string& key, const XmlRpc::XmlRpcValue& value)
  {
    XmlRpc::XmlRpcValue params, result;
    params[0] = ros::this_node::getName();
    params[1] = key;
    params[2] = value;
    if (!executeNonBlock("setParam", params))
      return false;
    const auto last = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWriteTimeout);
    bool done = false;
    // The answer is checked before the clock, so one that arrives in the last slice still counts;
    // the wait can thus overrun kWriteTimeout by about a slice.
    while (!(done = executeCheckDone(result)) && std::chrono::steady_clock::now() < last)
      _disp.work(0.05);
    close();
    return done && !isFault();
  }
};
}  // namespace

// run() may start before this constructor returns: writer_ is declared last, so all the members it
// uses exist by then.
PositionKeeper::PositionKeeper(const ros::NodeHandle& private_nh, const std::vector<std::string>& names, double rate)
  : private_nh_(private_nh), names_(names), rate_(rate), writer_(&PositionKeeper::run, this)
{
}

// After store() the thread is already joined; without it the writer ends here with no final write.
PositionKeeper::~PositionKeeper()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable())
    writer_.join();
}

void PositionKeeper::offer(const std::vector<double>& positions)
{
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (lock.owns_lock())
    offered_ = positions;
}

void PositionKeeper::store()
{
  std::vector<double> last;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    last = offered_;
  }
  wake_.notify_all();
  if (writer_.joinable())
    writer_.join();
  // With the writer joined, nothing else touches written_, so no lock is needed.
  write(last);
}

void PositionKeeper::run()
{
  const auto period = std::chrono::duration<double>(1.0 / rate_);
  std::vector<double> positions;
  std::unique_lock<std::mutex> lock(mutex_);
  // False means the period passed (20 ms at 50 Hz), so a write is due; true means stop_ is set.
  // The period counts from the end of the last write, so a slow master lowers the rate.
  while (!wake_.wait_for(lock, period, [this] { return stop_; }))
  {
    positions = offered_;
    // Unlocked while the master answers: otherwise offer() would skip every cycle until then.
    lock.unlock();
    write(positions);
    lock.lock();
  }
}

void PositionKeeper::write(const std::vector<double>& positions)
{
  // Before the first offer the vector is empty and fails the size test; an arm at rest causes no
  // traffic.
  if (positions.size() != names_.size() || positions == written_)
    return;
  XmlRpc::XmlRpcValue value;
  for (std::size_t i = 0; i < names_.size(); ++i)
    value[names_[i]] = positions[i];
  // Not written: tried again at the next turn, as long as they differ.
  if (TimedClient().setParam(private_nh_.resolveName(kParam), value))
    written_ = positions;
}

bool startWhereTheArmWas(const ros::NodeHandle& private_nh, std::vector<ArmJoint>& joints, std::string& why)
{
  XmlRpc::XmlRpcValue value;
  if (!private_nh.getParam(kParam, value))
    return false;
  std::map<std::string, double> last;
  if (!positionMap(value, last))
  {
    why = "it is no map of joints to positions";
    return false;
  }
  // Every joint is checked before any is changed, so a false return leaves all the starts as they
  // were.
  for (const ArmJoint& joint : joints)
  {
    const auto position = last.find(joint.name);
    if (position == last.end())
    {
      why = "it has no position of " + joint.name;
      return false;
    }
    const std::string fault = startFault(joint, position->second);
    if (!fault.empty())
    {
      std::ostringstream reason;
      reason << joint.name << " at " << position->second << " " << fault;
      why = reason.str();
      return false;
    }
  }
  for (ArmJoint& joint : joints)
    joint.start_position = last[joint.name];
  return true;
}

}  // namespace cellwork_hardware
