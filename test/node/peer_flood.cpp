// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// Another peer of the simulated cell's planning server, for the node tests and benchmarks:
// floods it with planning requests, cancels or goals for a bounded time, or sends it one
// cancel or one crafted trajectory goal. Prints "ready" once its traffic starts and one
// "key values..." line of what it saw when done.
//   peer_flood_test plan CLIENTS SECONDS [PAUSE_MS [cue]]
//                                            CLIENTS threads calling plan_pose back to back, each
//                                            pausing PAUSE_MS after a refused call (default 0);
//                                            with "cue", they print "connected" once the service
//                                            is there and start at a line on stdin
//   peer_flood_test cancel RATE SECONDS      cancels of made-up goal ids on /move_group/cancel
//   peer_flood_test goal RATE SECONDS        pose goals with made-up ids on /move_group/goal
//   peer_flood_test stamped_cancel SECONDS   one cancel of every goal stamped before SECONDS,
//                                            then idles until ended
//   peer_flood_test stamped_goal SECONDS     one pose goal stamped SECONDS, then idles until ended
//   peer_flood_test trajectory KIND          one trajectory goal from the arm's current state
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <actionlib/client/simple_action_client.h>
#include <actionlib_msgs/GoalID.h>
#include <ros/ros.h>
#include <ros/topic.h>
#include <sensor_msgs/JointState.h>

#include <cellwork/MoveToPoseAction.h>
#include <cellwork/PlanToPose.h>

namespace
{
using Clock = std::chrono::steady_clock;
using Codes = cellwork::MoveItErrorCodes;

// Below the base: within the chain's reach, so inverse kinematics searches to its time limit.
geometry_msgs::Pose unreachablePose()
{
  geometry_msgs::Pose p;
  p.position.z = -0.3;
  p.orientation.w = 1.0;
  return p;
}

geometry_msgs::Pose reachablePose()
{
  geometry_msgs::Pose p;
  p.position.x = 0.5;
  p.position.y = 0.3;
  p.position.z = 0.4;
  p.orientation.x = 1.0;
  return p;
}

bool waitFor(const std::function<bool()>& ready, double seconds)
{
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (ros::ok() && Clock::now() < deadline)
  {
    if (ready())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Calls `send` about `rate` times a second, in steps of a millisecond, for `seconds`.
long paced(double rate, double seconds, const std::function<void(long)>& send)
{
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long sent = 0;
  for (auto tick = start; ros::ok() && tick < end; tick += std::chrono::milliseconds(1))
  {
    std::this_thread::sleep_until(tick);
    const long due = static_cast<long>(rate * std::chrono::duration<double>(tick - start).count()) + 1;
    for (; sent < due; ++sent)
      send(sent);
  }
  return sent;
}

int floodPlans(int clients, double seconds, double pause_ms, bool on_cue)
{
  const auto pause = std::chrono::duration<double, std::milli>(pause_ms);
  std::atomic<long> calls{ 0 }, refused{ 0 }, failed{ 0 }, other{ 0 };
  std::atomic<int> connected{ 0 };
  // The cue, or the end without one, wakes the clients that wait for it.
  std::mutex cue_mutex;
  std::condition_variable cue_seen;
  bool go = !on_cue, gone = false;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(std::max(clients, 0)));
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      ros::NodeHandle nh;
      ros::ServiceClient client = nh.serviceClient<cellwork::PlanToPose>("plan_pose", true);
      if (!client.waitForExistence(ros::Duration(30.0)))
        return;
      ++connected;
      {
        std::unique_lock<std::mutex> lock(cue_mutex);
        cue_seen.wait(lock, [&] { return go || gone; });
        if (gone)
          return;
      }
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      while (ros::ok() && Clock::now() < end)
      {
        cellwork::PlanToPose srv;
        srv.request.group = "panda_arm";
        srv.request.pose = unreachablePose();
        if (!client.call(srv))
        {
          ++failed;
          client = nh.serviceClient<cellwork::PlanToPose>("plan_pose", true);
          continue;
        }
        ++calls;
        const int code = srv.response.error_code.val;
        if (code == Codes::FAILURE)
        {
          ++refused;
          std::this_thread::sleep_for(pause);
        }
        else if (code != Codes::NO_IK_SOLUTION)
          ++other;
      }
    });
  waitFor([&] { return connected == clients; }, 30.0);
  if (on_cue)
  {
    // Connected but idle until the cue: the load then starts at once.
    std::cout << "connected" << std::endl;
    std::string cue;
    const bool cued = static_cast<bool>(std::getline(std::cin, cue));
    {
      std::lock_guard<std::mutex> lock(cue_mutex);
      go = cued;
      gone = !cued;  // stdin closed without a cue: no load at all
    }
    cue_seen.notify_all();
  }
  std::cout << "ready" << std::endl;
  for (auto& t : threads)
    t.join();
  std::cout << "clients " << connected << " calls " << calls << " refused " << refused << " other " << other
            << " failed " << failed << std::endl;
  return connected == clients ? 0 : 1;
}

template <typename M>
ros::Publisher connectedPublisher(ros::NodeHandle& nh, const std::string& topic)
{
  ros::Publisher pub = nh.advertise<M>(topic, 1000);
  if (!waitFor([&pub] { return pub.getNumSubscribers() > 0; }, 30.0))
    throw std::runtime_error("no subscriber of " + topic);
  return pub;
}

int floodCancels(double rate, double seconds)
{
  ros::NodeHandle nh;
  ros::Publisher pub = connectedPublisher<actionlib_msgs::GoalID>(nh, "move_group/cancel");
  std::cout << "ready" << std::endl;
  const long sent = paced(rate, seconds, [&pub](long n) {
    actionlib_msgs::GoalID cancel;
    cancel.id = "made-up-" + std::to_string(n);
    pub.publish(cancel);
  });
  std::cout << "cancels " << sent << std::endl;
  return 0;
}

int floodGoals(double rate, double seconds)
{
  ros::NodeHandle nh;
  std::mutex mutex;
  long rejected = 0;
  std::string text;
  ros::Subscriber results = nh.subscribe<cellwork::MoveToPoseActionResult>(
      "move_group/result", 1000, [&](const cellwork::MoveToPoseActionResultConstPtr& r) {
        if (r->status.goal_id.id.compare(0, 6, "flood-") != 0 ||
            r->status.status != actionlib_msgs::GoalStatus::REJECTED)
          return;
        std::lock_guard<std::mutex> lock(mutex);
        ++rejected;
        text = r->status.text;
      });
  ros::Publisher pub = connectedPublisher<cellwork::MoveToPoseActionGoal>(nh, "move_group/goal");
  waitFor([&results] { return results.getNumPublishers() > 0; }, 30.0);
  std::cout << "ready" << std::endl;
  const long sent = paced(rate, seconds, [&pub](long n) {
    cellwork::MoveToPoseActionGoal goal;
    goal.header.stamp = ros::Time::now();
    goal.goal_id.stamp = goal.header.stamp;
    goal.goal_id.id = "flood-" + std::to_string(n);
    goal.goal.group = "panda_arm";
    goal.goal.pose = n % 2 ? reachablePose() : unreachablePose();
    pub.publish(goal);
  });
  std::lock_guard<std::mutex> lock(mutex);
  std::cout << "goals " << sent << " rejected " << rejected << std::endl;
  std::cout << "text " << text << std::endl;
  return 0;
}

int stampedGoal(double stamp)
{
  ros::NodeHandle nh;
  ros::Publisher pub = connectedPublisher<cellwork::MoveToPoseActionGoal>(nh, "move_group/goal");
  cellwork::MoveToPoseActionGoal goal;
  goal.goal_id.stamp = ros::Time(stamp);
  goal.goal_id.id = "stamped-goal";
  goal.goal.group = "panda_arm";
  goal.goal.pose = unreachablePose();
  pub.publish(goal);
  std::cout << "sent" << std::endl;
  ros::waitForShutdown();
  return 0;
}

int stampedCancel(double stamp)
{
  ros::NodeHandle nh;
  ros::Publisher pub = connectedPublisher<actionlib_msgs::GoalID>(nh, "move_group/cancel");
  actionlib_msgs::GoalID cancel;
  cancel.stamp = ros::Time(stamp);
  pub.publish(cancel);
  std::cout << "sent" << std::endl;
  ros::waitForShutdown();
  return 0;
}

// Seven joints from `from`: joint 1 moves by `distance` over `duration` in `count` steps,
// along a smooth profile; positions only.
trajectory_msgs::JointTrajectory gentle(const std::vector<double>& from, double distance, double duration, int count)
{
  trajectory_msgs::JointTrajectory t;
  for (int j = 1; j <= 7; ++j)
    t.joint_names.push_back("panda_joint" + std::to_string(j));
  for (int k = 0; k <= count; ++k)
  {
    const double u = static_cast<double>(k) / count;
    trajectory_msgs::JointTrajectoryPoint p;
    p.positions = from;
    p.positions[0] += distance * u * u * u * (10.0 - 15.0 * u + 6.0 * u * u);
    p.time_from_start = ros::Duration(duration * u);
    t.points.push_back(p);
  }
  return t;
}

int sendTrajectory(const std::string& kind)
{
  ros::NodeHandle nh;
  const auto state = ros::topic::waitForMessage<sensor_msgs::JointState>("joint_states", nh, ros::Duration(30.0));
  if (!state || state->position.size() != 7)
    throw std::runtime_error("no joint state of seven joints");
  cellwork::MoveToPoseGoal goal;
  goal.group = "panda_arm";
  goal.trajectory = gentle(state->position, 0.1, 1.0, 100);
  auto& points = goal.trajectory.points;
  if (kind == "absurd_velocity")
  {
    // Velocities given on every point, one of them beyond any limit.
    for (auto& p : points)
      p.velocities.assign(7, 0.0);
    points[50].velocities[0] = 1e300;
  }
  else if (kind == "step_to_full_speed")
  {
    // From rest to 2 rad/s (within the velocity limit) in a millisecond.
    for (auto& p : points)
      p.velocities.assign(7, 0.0);
    points[1].time_from_start = ros::Duration(0.001);
    points[1].positions[0] = points[0].positions[0] + 0.001;
    points[1].velocities[0] = 2.0;
  }
  else if (kind == "million_points")
    goal.trajectory = gentle(state->position, 0.1, 1000.0, 1000000);
  else if (kind == "megabyte_group")
    goal.group.assign(1 << 20, 'g');
  else if (kind != "valid")
    throw std::runtime_error("unknown trajectory kind " + kind);

  actionlib::SimpleActionClient<cellwork::MoveToPoseAction> client(nh, "move_group", true);
  if (!client.waitForServer(ros::Duration(30.0)))
    throw std::runtime_error("no move_group action server");
  client.sendGoal(goal);
  if (!client.waitForResult(ros::Duration(60.0)))
    throw std::runtime_error("no result within 60 s");
  const auto done = client.getState();
  std::cout << "result " << done.toString() << " " << client.getResult()->error_code.val << " " << done.getText()
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  const auto number = [argc, argv](int i) { return i < argc ? std::strtod(argv[i], nullptr) : 0.0; };
  try
  {
    const std::string mode = argc > 1 ? argv[1] : "";
    ros::init(argc, argv, "peer_flood", ros::init_options::AnonymousName);
    ros::AsyncSpinner spinner(2);
    spinner.start();
    if (mode == "plan")
      return floodPlans(static_cast<int>(number(2)), number(3), argc > 4 ? number(4) : 0.0,
                        argc > 5 && std::string(argv[5]) == "cue");
    if (mode == "cancel")
      return floodCancels(number(2), number(3));
    if (mode == "goal")
      return floodGoals(number(2), number(3));
    if (mode == "stamped_cancel")
      return stampedCancel(number(2));
    if (mode == "stamped_goal")
      return stampedGoal(number(2));
    if (mode == "trajectory" && argc > 2)
      return sendTrajectory(argv[2]);
  }
  catch (const std::exception& e)
  {
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
  catch (...)
  {
    std::cout << "error: unknown exception" << std::endl;
    return 1;
  }
  std::cerr << "usage: peer_flood_test plan|cancel|goal|stamped_cancel|stamped_goal|trajectory ARGS (see its source)"
            << std::endl;
  return 2;
}
