// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// CPU cost of the cycling programs' fault checks, one by one, beside a master:
// the age and finiteness check of a looked-up transform, the cycle's turn at
// the registration check, and the registration check's call to the master
// (thread CPU of this side; bench/node_load.py counts the master's side).
// Prints one line: "checks: transform <ns> ns, poll <ns> ns, master call <us> us
// CPU over <n> calls". Usage: check_benchmark_test [master calls]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <geometry_msgs/TransformStamped.h>
#include <ros/master.h>
#include <ros/ros.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include "runtime/registration_check.h"
#include "runtime/transform_check.h"

namespace
{
double cpuNs(clockid_t clock)
{
  timespec ts;
  clock_gettime(clock, &ts);
  return 1e9 * static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec);
}

// Thread CPU nanoseconds per call of f over n calls.
template <typename F>
double perCall(int n, F f)
{
  const double start = cpuNs(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < n; ++i)
    f(i);
  return (cpuNs(CLOCK_THREAD_CPUTIME_ID) - start) / n;
}
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "check_benchmark", ros::init_options::AnonymousName);
  ros::NodeHandle node_handle;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;

  geometry_msgs::TransformStamped transform;
  transform.transform.translation.x = 0.3;
  transform.transform.rotation.w = 1.0;
  const ros::Time now = ros::Time::now();
  size_t faults = 0;
  const double transform_ns = perCall(1000000, [&](int i) {
    transform.header.stamp = now - ros::Duration(1e-6 * (i % 1000));
    faults += checkTransform(transform, "panda_link4", now).text.size();
  });

  RegistrationCheck registration;
  const double poll_ns = perCall(1000000, [&](int) { registration.poll(); });

  // The call that the registration check makes once a second, on this thread.
  const std::string& name = ros::this_node::getName();
  int answered = 0;
  const double call_ns = perCall(calls, [&](int) {
    XmlRpc::XmlRpcValue request, response, payload;
    request[0] = name;
    request[1] = name;
    answered += ros::master::execute("lookupNode", request, response, payload, false) ? 1 : 0;
  });
  if (answered != calls || faults != 0)
  {
    std::fprintf(stderr, "check_benchmark: %d of %d master calls answered, %zu fault texts\n", answered, calls,
                 faults);
    return 1;
  }
  std::printf("checks: transform %.1f ns, poll %.1f ns, master call %.1f us CPU over %d calls\n", transform_ns,
              poll_ns, 1e-3 * call_ns, calls);
  return 0;
}
