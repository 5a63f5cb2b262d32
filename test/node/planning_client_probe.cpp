// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// Drives the planning client against a live simulated cell and prints what it
// observes, one "key values..." line each, for the node tests to check.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <actionlib/client/simple_action_client.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>

#include <cellwork/MoveToPoseAction.h>
#include <cellwork/PlanToPose.h>

#include "planning_interface/moveit_api.h"
#include "sim/arm_kinematics.h"

namespace
{
using moveit::planning_interface::MoveGroupInterface;
using moveit::planning_interface::MoveItErrorCode;
using moveit::planning_interface::PlanningSceneInterface;

// Used by the move, plan, execute, preempt and wait commands; the group command takes its name
// from the command line instead.
const char* const kGroup = "panda_arm";
// Also the limit for the action server and its result in group(), not just for transforms.
const ros::Duration kTfDeadline(30.0);

// std::endl flushes each line, so a test reading through a pipe sees it at once and keeps it if
// the probe ends early.
void say(const std::string& line)
{
  std::cout << line << std::endl;
}

// Twelve significant digits instead of the stream's default six, so that the tests can compare
// poses with tight tolerances.
std::string poseLine(const std::string& key, const std::string& link, double x, double y, double z, double qx,
                     double qy, double qz, double qw)
{
  std::ostringstream s;
  s.precision(12);
  s << key << ' ' << link << ' ' << x << ' ' << y << ' ' << z << ' ' << qx << ' ' << qy << ' ' << qz << ' ' << qw;
  return s.str();
}

// Reads seven entries starting at argv[0] and cannot tell how many exist: run() has to check argc
// before it hands over the pointer. strtod also accepts "nan" and "inf", so such values pass into
// the pose unchanged.
geometry_msgs::Pose poseArgs(char** argv)
{
  geometry_msgs::Pose p;
  p.position.x = std::strtod(argv[0], nullptr);
  p.position.y = std::strtod(argv[1], nullptr);
  p.position.z = std::strtod(argv[2], nullptr);
  p.orientation.x = std::strtod(argv[3], nullptr);
  p.orientation.y = std::strtod(argv[4], nullptr);
  p.orientation.z = std::strtod(argv[5], nullptr);
  p.orientation.w = std::strtod(argv[6], nullptr);
  return p;
}

// Largest change of any joint between consecutive joint_states messages: a
// motion that jumps instead of moving shows up here.
class JointStepMonitor
{
public:
  // The long queue matters: if a message were dropped, two ordinary steps would be measured as one
  // large one.
  JointStepMonitor() : sub_(nh_.subscribe("joint_states", 1000, &JointStepMonitor::onState, this)) {}
  // The lock is needed because onState() runs on the spinner's threads while the command's own
  // thread reads.
  double maxStep()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_step_;
  }
  std::size_t messages()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

private:
  // The first message has nothing to be compared with: last_ is still empty, the sizes differ, and
  // it only becomes the reference. After that, a joint going from 0.10 to 0.13 raises max_step_ to
  // 0.03 unless it is already larger. Joints are matched by index, so the publisher must keep
  // their order.
  void onState(const sensor_msgs::JointState& msg)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++messages_;
    if (last_.size() == msg.position.size())
      for (std::size_t i = 0; i < last_.size(); ++i)
        max_step_ = std::max(max_step_, std::fabs(msg.position[i] - last_[i]));
    last_ = msg.position;
  }
  ros::NodeHandle nh_;
  ros::Subscriber sub_;
  std::mutex mutex_;
  std::vector<double> last_;
  double max_step_ = 0.0;
  std::size_t messages_ = 0;
};

bool sayTransform(tf2_ros::Buffer& tf, const std::string& link, const ros::Time& at)
{
  std::string error;
  if (!tf.canTransform("world", link, at, kTfDeadline, &error))
  {
    say("tf_error " + link + " " + error);
    return false;
  }
  // The latest transform, once one stamped at `at` or later has come: one at
  // `at` itself may interpolate between a state along a motion and the first at
  // rest, since robot_state_publisher leaves out states that come faster than
  // its rate (the final one of a motion among them).
  const auto t = tf.lookupTransform("world", link, ros::Time(0));
  const auto& p = t.transform.translation;
  const auto& q = t.transform.rotation;
  say(poseLine("tf", link, p.x, p.y, p.z, q.x, q.y, q.z, q.w));
  return true;
}

// run() passes argv + 1, so argv[0] is "fk", argv[1] the URDF path and argv[2] to argv[8] the
// seven joint values: nine entries in total.
int forwardKinematics(int argc, char** argv)
{
  if (argc != 9)
    return 64;
  // A path that cannot be opened leaves the text empty, and it is then up to load() to report the
  // error.
  std::ifstream in(argv[1]);
  std::stringstream urdf;
  urdf << in.rdbuf();
  cellwork_sim::ArmKinematics arm;
  std::string error;
  // Rooted at "world" so that the "fk" lines are in the same frame as the "tf" lines and can be
  // compared with them.
  if (!arm.load(urdf.str(), "world", "panda_link8", &error))
  {
    say("fk_error " + error);
    return 1;
  }
  std::vector<double> q;
  for (int i = 2; i < 9; ++i)
    q.push_back(std::strtod(argv[i], nullptr));
  for (int n = 0; n <= 8; ++n)
  {
    const std::string link = "panda_link" + std::to_string(n);
    const KDL::Frame f = arm.forward(q, link);
    double qx, qy, qz, qw;
    f.M.GetQuaternion(qx, qy, qz, qw);
    say(poseLine("fk", link, f.p.x(), f.p.y(), f.p.z(), qx, qy, qz, qw));
  }
  return 0;
}

// Time 0 asks tf for the newest common transform. The first link that fails ends the command,
// after the lines of the earlier links are already out.
int transforms()
{
  tf2_ros::Buffer tf;
  tf2_ros::TransformListener listener(tf);
  for (int n = 0; n <= 8; ++n)
    if (!sayTransform(tf, "panda_link" + std::to_string(n), ros::Time(0)))
      return 1;
  return 0;
}

int move(char** pose, const std::string& link)
{
  // Created before the motion is requested, so that the steps of the whole motion are counted.
  JointStepMonitor steps;
  tf2_ros::Buffer tf;
  tf2_ros::TransformListener listener(tf);
  MoveGroupInterface arm(kGroup);
  arm.setStartStateToCurrentState();
  if (!arm.setPoseTarget(poseArgs(pose), link))
    return 1;
  const MoveItErrorCode code = arm.move();
  const ros::Time done = ros::Time::now();
  // A motion that fails still exits with 0, because the printed code is the observation. Status 1
  // is kept for a target that is refused or a transform that never comes.
  say("code " + std::to_string(code.val));
  if (!code)
    return 0;
  // States stamped after the result are all at the goal.
  const ros::Time settled = done + ros::Duration(0.05);
  if (!sayTransform(tf, "panda_link8", settled) || !sayTransform(tf, "panda_link7", settled))
    return 1;
  const geometry_msgs::PoseStamped current = arm.getCurrentPose();
  const auto& p = current.pose.position;
  const auto& q = current.pose.orientation;
  // The frame of the returned pose is printed where the "tf" lines have their link name.
  say(poseLine("current", current.header.frame_id, p.x, p.y, p.z, q.x, q.y, q.z, q.w));
  say("max_step " + std::to_string(steps.maxStep()));
  return 0;
}

int plan(char** pose, const std::string& link)
{
  MoveGroupInterface arm(kGroup);
  if (!arm.setPoseTarget(poseArgs(pose), link))
    return 1;
  MoveGroupInterface::Plan result;
  // Nothing is executed here. The two lines after the code are printed for a failed plan too.
  const MoveItErrorCode code = arm.plan(result);
  say("code " + std::to_string(code.val));
  say("points " + std::to_string(result.trajectory_.joint_trajectory.points.size()));
  say("planning_time " + std::to_string(result.planning_time_));
  return 0;
}

// plan() then execute() of that plan, then the same plan again, which no longer
// starts where the arm is.
int planAndExecute(char** pose)
{
  tf2_ros::Buffer tf;
  tf2_ros::TransformListener listener(tf);
  MoveGroupInterface arm(kGroup);
  if (!arm.setPoseTarget(poseArgs(pose)))
    return 1;
  MoveGroupInterface::Plan result;
  say("plan_code " + std::to_string(arm.plan(result).val));
  say("execute_code " + std::to_string(arm.execute(result).val));
  // The stamp lies 50 ms ahead, so the call waits for a state published after the execution has
  // returned.
  if (!sayTransform(tf, "panda_link8", ros::Time::now() + ros::Duration(0.05)))
    return 1;
  say("again_code " + std::to_string(arm.execute(result).val));
  return 0;
}

// The group check at construction, and the server's answer for the group on
// both requests of the protocol.
int group(const std::string& name)
{
  try
  {
    MoveGroupInterface arm(name);
    say("constructed " + arm.getName() + " " + arm.getPlanningFrame() + " " + arm.getEndEffectorLink());
  }
  catch (const std::runtime_error& e)
  {
    // A refused group becomes an output line and control goes on, so the server's own answers for
    // the same name are still collected below.
    say(std::string("exception ") + e.what());
  }
  ros::NodeHandle nh;
  cellwork::PlanToPose srv;
  srv.request.group = name;
  // Message fields start at zero, and an all-zero quaternion is no rotation; w = 1 makes it the
  // identity.
  srv.request.pose.orientation.w = 1.0;
  // False means that the call itself failed; a refusal by the planner arrives as error_code in the
  // response.
  if (!ros::service::call("plan_pose", srv))
    return 1;
  say("plan_code " + std::to_string(srv.response.error_code.val));
  // With true, the client spins its own thread, so the waits below can block this one.
  actionlib::SimpleActionClient<cellwork::MoveToPoseAction> action("move_group", true);
  if (!action.waitForServer(kTfDeadline))
    return 1;
  cellwork::MoveToPoseGoal goal;
  goal.group = name;
  goal.pose.orientation.w = 1.0;
  action.sendGoal(goal);
  if (!action.waitForResult(kTfDeadline))
    return 1;
  say("move_code " + std::to_string(action.getResult()->error_code.val));
  return 0;
}

// A second goal while the first one executes: the first ends PREEMPTED and the
// arm goes on to the second goal without a jump.
int preempt(char** first, char** second)
{
  JointStepMonitor steps;
  MoveGroupInterface watcher(kGroup);
  const geometry_msgs::Point start = watcher.getCurrentPose().pose.position;

  std::atomic<int> first_code{ 0 };
  std::string first_error;
  // An exception on this thread would end the probe by std::terminate, without a word.
  std::thread first_motion([&] {
    try
    {
      MoveGroupInterface arm(kGroup);
      arm.setPoseTarget(poseArgs(first));
      first_code = arm.move().val;
    }
    catch (const std::exception& e)
    {
      first_error = e.what();
      first_code = -1;
    }
  });
  const ros::WallTime deadline = ros::WallTime::now() + ros::WallDuration(30.0);
  bool moving = false;
  while (!moving && ros::ok() && ros::WallTime::now() < deadline && first_code == 0)
  {
    const geometry_msgs::Point p = watcher.getCurrentPose().pose.position;
    moving = std::hypot(std::hypot(p.x - start.x, p.y - start.y), p.z - start.z) > 0.01;
  }
  say(std::string("moving ") + (moving ? "yes" : "no"));
  watcher.setPoseTarget(poseArgs(second));
  const MoveItErrorCode second_code = watcher.move();
  first_motion.join();
  if (!first_error.empty())
  {
    std::cerr << "planning_client_test_probe: the first motion: " << first_error << "\n";
    return 70;
  }
  say("first " + std::to_string(first_code));
  say("second " + std::to_string(second_code.val));
  say("max_step " + std::to_string(steps.maxStep()));
  return 0;
}

// Waits for the server with a limit in seconds (0: none). After a shutdown
// during the wait, a call must return at once.
int waitForServers(double limit)
{
  try
  {
    MoveGroupInterface arm(kGroup, std::shared_ptr<tf2_ros::Buffer>(), ros::WallDuration(limit));
    say("constructed");
    geometry_msgs::Pose target;
    target.orientation.w = 1.0;
    arm.setPoseTarget(target, "panda_link8");
    // A steady clock measures the real length of the call, whatever ROS time does after a
    // shutdown.
    const auto started = std::chrono::steady_clock::now();
    const MoveItErrorCode code = arm.move();
    say("move_code " + std::to_string(code.val) + " after " +
        std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
  }
  catch (const std::runtime_error& e)
  {
    say(std::string("exception ") + e.what());
    // Status 2 separates a constructor that gave up waiting from the ordinary ends of the command.
    return 2;
  }
  return 0;
}

int waitForScene()
{
  PlanningSceneInterface scene;
  say("scene objects " + std::to_string(scene.getKnownObjectNames().size()));
  return 0;
}

// The counts include the program and command names: preempt needs 2 + 7 + 7 = 16, with the second
// pose starting at argv[9]. An optional link for move and plan is the tenth entry. fk checks its
// own count.
int run(int argc, char** argv)
{
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "fk")
    return forwardKinematics(argc - 1, argv + 1);
  if (cmd == "tf" && argc == 2)
    return transforms();
  if ((cmd == "move" || cmd == "plan") && (argc == 9 || argc == 10))
    return cmd == "move" ? move(argv + 2, argc == 10 ? argv[9] : "") : plan(argv + 2, argc == 10 ? argv[9] : "");
  if (cmd == "execute" && argc == 9)
    return planAndExecute(argv + 2);
  if (cmd == "group" && argc == 3)
    return group(argv[2]);
  if (cmd == "preempt" && argc == 16)
    return preempt(argv + 2, argv + 9);
  if (cmd == "wait" && argc == 3)
    return waitForServers(std::strtod(argv[2], nullptr));
  if (cmd == "scene" && argc == 2)
    return waitForScene();
  std::cerr << "usage: planning_client_test_probe fk URDF q1..q7 | tf | move|plan X Y Z QX QY QZ QW [LINK] |\n"
               "  execute X Y Z QX QY QZ QW | group NAME | preempt POSE1 POSE2 | wait SECONDS | scene\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv)
{
  // A probe that fails says why, with a status of its own, rather than aborting.
  try
  {
    // fk needs no ROS node, so it runs before ros::init.
    if (argc > 1 && std::string(argv[1]) == "fk")
      return run(argc, argv);
    // ros::init removes remapping arguments from argc and argv, so it must come before run()
    // counts them. The anonymous name lets several probes run side by side.
    ros::init(argc, argv, "planning_client_probe", ros::init_options::AnonymousName);
    // The commands block the main thread, so callbacks such as JointStepMonitor's need threads of
    // their own, started first.
    ros::AsyncSpinner spinner(2);
    spinner.start();
    return run(argc, argv);
  }
  catch (const std::exception& e)
  {
    std::cerr << "planning_client_test_probe: " << e.what() << "\n";
  }
  catch (...)
  {
    std::cerr << "planning_client_test_probe: unknown exception\n";
  }
  // Reached from both handlers.
  return 70;
}
