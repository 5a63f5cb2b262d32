// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "runtime/cell_owners.h"

#include <algorithm>

#include <ros/master.h>
#include <ros/names.h>
#include <ros/network.h>
#include <ros/param.h>
#include <ros/this_node.h>
#include <xmlrpcpp/XmlRpcClient.h>

namespace cellwork
{
namespace
{
// An XML-RPC call with a time limit: the client's own execute() waits without
// one. A signal does not cut it short either: execute() gives up when one
// interrupts its poll(), and the interrupt that a motion guard holds comes as
// a signal while the motion starts.
class TimedClient : public XmlRpc::XmlRpcClient
{
public:
  // The path is always "/", and both the master and a node's own XML-RPC server are called through
  // this constructor.
  TimedClient(const std::string& host, uint32_t port) : XmlRpcClient(host.c_str(), static_cast<int>(port), "/")
  {
  }

  // Starts the request without blocking, then alternates between checking for the answer and
  // working the connection. True means a complete answer that is not a fault; its shape is still
  // for the caller to check.
  bool call(const char* method, const XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue* result,
            const ros::WallDuration& within)
  {
    // Callers pass what is left until a deadline, which may be zero or negative by now; such a
    // call fails here before any connection is opened.
    if (within <= ros::WallDuration() || !executeNonBlock(method, params))
      return false;
    // Works the connection in short spans (the dispatcher's own time limit is
    // loose) until the answer is in or the time is up.
    const ros::WallTime last = ros::WallTime::now() + within;
    bool done = false;
    // The check for the answer comes before the check of the clock, so an answer that arrived in
    // the last span still counts. With 0.12 s left a span lasts at most 0.05 s, with 0.02 s left
    // at most 0.02 s.
    while (!(done = executeCheckDone(*result)) && ros::WallTime::now() < last)
      _disp.work(std::min(0.05, (last - ros::WallTime::now()).toSec()));
    // After a timeout the request is still under way; closing drops it.
    close();
    return done && !isFault();
  }
};

// A missing key and a value of another type both give "", so callers treat them alike. hasMember()
// comes first because operator[] would add a missing key to the entry.
std::string member(XmlRpc::XmlRpcValue& entry, const char* key)
{
  if (!entry.hasMember(key) || entry[key].getType() != XmlRpc::XmlRpcValue::TypeString)
    return "";
  return static_cast<std::string>(entry[key]);
}

// Elements of another type are skipped, not reported: ["a", 3, "b"] gives {"a", "b"}, and a value
// that is no array gives an empty vector.
std::vector<std::string> strings(XmlRpc::XmlRpcValue& list)
{
  std::vector<std::string> out;
  if (list.getType() != XmlRpc::XmlRpcValue::TypeArray)
    return out;
  for (int i = 0; i < list.size(); ++i)
    if (list[i].getType() == XmlRpc::XmlRpcValue::TypeString)
      out.push_back(static_cast<std::string>(list[i]));
  return out;
}

// [[name, [node, ...]], ...] as getSystemState lists publishers and services.
void readOwners(XmlRpc::XmlRpcValue& list, std::map<std::string, std::vector<std::string>>* owners)
{
  if (list.getType() != XmlRpc::XmlRpcValue::TypeArray)
    return;
  for (int i = 0; i < list.size(); ++i)
  {
    XmlRpc::XmlRpcValue& entry = list[i];
    // A malformed entry is passed over without losing the rest. The type of entry[0] is tested
    // before the cast below, which throws on a mismatch.
    if (entry.getType() != XmlRpc::XmlRpcValue::TypeArray || entry.size() != 2 ||
        entry[0].getType() != XmlRpc::XmlRpcValue::TypeString)
      continue;
    (*owners)[static_cast<std::string>(entry[0])] = strings(entry[1]);
  }
}
// A call to the master: the payload of its answer [1, text, payload]; false
// when it gives another code or no answer by `deadline`.
bool askMaster(const char* method, const XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue* payload,
               const ros::WallTime& deadline)
{
  // A client for each call, so no connection state is shared between calls or threads.
  TimedClient client(ros::master::getHost(), ros::master::getPort());
  XmlRpc::XmlRpcValue answer;
  // The time left is worked out here, so what passed since the caller set the deadline is already
  // taken off. `payload` is written only once the whole answer has been accepted.
  if (!client.call(method, params, &answer, deadline - ros::WallTime::now()) ||
      answer.getType() != XmlRpc::XmlRpcValue::TypeArray || answer.size() != 3 ||
      answer[0].getType() != XmlRpc::XmlRpcValue::TypeInt || static_cast<int>(answer[0]) != 1)
    return false;
  *payload = answer[2];
  return true;
}
}  // namespace

bool getParamWithin(const std::string& name, XmlRpc::XmlRpcValue* value, const ros::WallDuration& within)
{
  XmlRpc::XmlRpcValue args;
  args[0] = ros::this_node::getName();
  // The master is asked by global name: in namespace /cell, "arm/list" becomes "/cell/arm/list".
  args[1] = ros::names::resolve(name);
  return askMaster("getParam", args, value, ros::WallTime::now() + within);
}

bool findTrajectoryController(const std::string& controller_list, const std::vector<std::string>& joints,
                              TrajectoryController* controller, std::string* why, const ros::WallDuration& within)
{
  XmlRpc::XmlRpcValue list;
  // An unset parameter and a master that stays silent both end here with the same reason.
  if (!getParamWithin(controller_list, &list, within))
  {
    *why = "no parameter " + ros::names::resolve(controller_list);
    return false;
  }
  if (list.getType() != XmlRpc::XmlRpcValue::TypeArray)
  {
    *why = ros::names::resolve(controller_list) + " is not a list";
    return false;
  }
  // The first entry that passes every test wins, so the order of the list decides between two
  // controllers that drive the same joints.
  for (int i = 0; i < list.size(); ++i)
  {
    XmlRpc::XmlRpcValue& entry = list[i];
    if (entry.getType() != XmlRpc::XmlRpcValue::TypeStruct || !entry.hasMember("joints"))
      continue;
    const std::string name = member(entry, "name");
    const std::string type = member(entry, "type");
    const std::string action_ns = member(entry, "action_ns");
    if (name.empty() || type != "FollowJointTrajectory")
      continue;
    const std::vector<std::string> driven = strings(entry["joints"]);
    // The controller may drive more joints than asked: {j1, j2} is covered by {j2, j1, j3} but not
    // by {j1}. An empty `joints` is refused explicitly, since all_of is true for an empty range
    // and the first controller would match.
    const bool covers = !joints.empty() && std::all_of(joints.begin(), joints.end(), [&driven](const std::string& j) {
      return std::find(driven.begin(), driven.end(), j) != driven.end();
    });
    if (!covers)
      continue;
    // The output is filled only on a match; on failure the caller's struct stays as it was.
    controller->name = name;
    std::string action = name;
    // Without an action_ns the action is the controller's name itself, with no trailing slash.
    if (!action_ns.empty())
      action += "/" + action_ns;
    controller->action = ros::names::resolve(action);
    // The state topic hangs under the controller's name, whatever action_ns says.
    controller->state = ros::names::resolve(name + "/state");
    return true;
  }
  *why = "no FollowJointTrajectory controller of ";
  *why += ros::names::resolve(controller_list);
  *why += " drives the group's joints";
  return false;
}

bool readGraph(GraphView* graph, const ros::WallDuration& within)
{
  XmlRpc::XmlRpcValue args, payload;
  args[0] = ros::this_node::getName();
  if (!askMaster("getSystemState", args, &payload, ros::WallTime::now() + within) ||
      payload.getType() != XmlRpc::XmlRpcValue::TypeArray || payload.size() < 3)
    return false;
  // The payload is [publishers, subscribers, services]; the subscribers at index 1 are not read.
  // The maps are not cleared first: names found again are overwritten, others already in `graph`
  // remain.
  readOwners(payload[0], &graph->publishers);
  readOwners(payload[2], &graph->services);
  return true;
}

bool lookupNode(const std::string& node, std::string* uri, const ros::WallDuration& within)
{
  XmlRpc::XmlRpcValue args, payload;
  args[0] = ros::this_node::getName();
  // The name goes out as given, without the resolving that getParamWithin does.
  args[1] = node;
  if (!askMaster("lookupNode", args, &payload, ros::WallTime::now() + within) ||
      payload.getType() != XmlRpc::XmlRpcValue::TypeString)
    return false;
  *uri = static_cast<std::string>(payload);
  return true;
}

bool nodePid(const std::string& uri, int* pid, const ros::WallDuration& within)
{
  std::string host;
  uint32_t port = 0;
  if (!ros::network::splitURI(uri, host, port))
    return false;
  TimedClient client(host, port);
  XmlRpc::XmlRpcValue params, answer;
  params[0] = ros::this_node::getName();
  // The same [1, text, payload] form that askMaster checks, but sent to the node's own server and
  // with an integer payload.
  if (!client.call("getPid", params, &answer, within) || answer.getType() != XmlRpc::XmlRpcValue::TypeArray ||
      answer.size() != 3 || answer[0].getType() != XmlRpc::XmlRpcValue::TypeInt || static_cast<int>(answer[0]) != 1 ||
      answer[2].getType() != XmlRpc::XmlRpcValue::TypeInt)
    return false;
  *pid = static_cast<int>(answer[2]);
  return true;
}

bool nodeAnswers(const std::string& node, const ros::WallDuration& within)
{
  // One deadline covers both calls: if the lookup takes 0.4 s of 1 s, getPid gets 0.6 s. The pid
  // itself is dropped, as only the fact of an answer counts.
  const ros::WallTime deadline = ros::WallTime::now() + within;
  std::string uri;
  int pid = 0;
  return lookupNode(node, &uri, within) && nodePid(uri, &pid, deadline - ros::WallTime::now());
}
}  // namespace cellwork
