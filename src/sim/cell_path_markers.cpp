// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// The simulated cell's RViz markers beside real move_group: the goal of each
// motion request and the flange's path along its planned trajectory, on
// move_group/markers as the stand-in move_group publishes them (config/cell.rviz
// shows both alike).
#include <algorithm>
#include <string>
#include <vector>

#include <moveit_msgs/DisplayTrajectory.h>
#include <moveit_msgs/MoveGroupActionGoal.h>
#include <ros/ros.h>
#include <visualization_msgs/MarkerArray.h>

#include "sim/arm_kinematics.h"
#include "sim/cell_markers.h"

namespace
{
constexpr std::size_t kMaxPathPoints = 200;

class PathMarkers
{
public:
  PathMarkers(ros::NodeHandle& nh, cellwork_sim::ArmKinematics arm, std::string frame, std::string link)
    : arm_(std::move(arm)), link_(std::move(link))
  {
    view_.frame = std::move(frame);
    markers_pub_ = nh.advertise<visualization_msgs::MarkerArray>("move_group/markers", 1, true);
    goal_sub_ = nh.subscribe("move_group/goal", 10, &PathMarkers::onGoal, this);
    path_sub_ = nh.subscribe("move_group/display_planned_path", 10, &PathMarkers::onPath, this);
    publish();
  }

private:
  // A pose goal of the flange arrives as a position and an orientation constraint; the
  // path of the previous request goes until this one is planned.
  void onGoal(const moveit_msgs::MoveGroupActionGoal& msg)
  {
    view_.path.clear();
    view_.has_goal = false;
    for (const moveit_msgs::Constraints& c : msg.goal.request.goal_constraints)
    {
      if (c.position_constraints.empty() || c.orientation_constraints.empty() ||
          c.position_constraints[0].constraint_region.primitive_poses.empty() ||
          c.position_constraints[0].link_name != link_ || c.position_constraints[0].header.frame_id != view_.frame)
        continue;
      view_.has_goal = true;
      view_.goal.position = c.position_constraints[0].constraint_region.primitive_poses[0].position;
      view_.goal.orientation = c.orientation_constraints[0].orientation;
      break;
    }
    publish();
  }

  void onPath(const moveit_msgs::DisplayTrajectory& msg)
  {
    if (msg.trajectory.empty())
      return;
    const trajectory_msgs::JointTrajectory& traj = msg.trajectory.back().joint_trajectory;
    const std::vector<std::string>& names = arm_.jointNames();
    std::vector<std::size_t> index;
    for (const std::string& name : names)
    {
      const auto found = std::find(traj.joint_names.begin(), traj.joint_names.end(), name);
      if (found == traj.joint_names.end())
        return;
      index.push_back(static_cast<std::size_t>(found - traj.joint_names.begin()));
    }
    view_.path.clear();
    const auto add = [&](const trajectory_msgs::JointTrajectoryPoint& point) {
      std::vector<double> q;
      for (std::size_t i : index)
        q.push_back(i < point.positions.size() ? point.positions[i] : 0.0);
      const KDL::Frame f = arm_.forward(q, link_);
      geometry_msgs::Point p;
      p.x = f.p.x();
      p.y = f.p.y();
      p.z = f.p.z();
      view_.path.push_back(p);
    };
    // At most about kMaxPathPoints of them, the first and the last always.
    const std::size_t n = traj.points.size();
    const std::size_t step = std::max<std::size_t>(1, (n + kMaxPathPoints - 1) / kMaxPathPoints);
    for (std::size_t k = 0; k < n; k += step)
      add(traj.points[k]);
    if (n > 0 && (n - 1) % step != 0)
      add(traj.points[n - 1]);
    publish();
  }

  void publish()
  {
    markers_pub_.publish(cellwork_sim::toMarkers(view_));
  }

  cellwork_sim::ArmKinematics arm_;
  std::string link_;
  cellwork_sim::CellView view_;
  ros::Publisher markers_pub_;
  ros::Subscriber goal_sub_;
  ros::Subscriber path_sub_;
};
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "cell_path_markers");
  ros::NodeHandle nh;
  ros::NodeHandle pnh("~");
  const std::string frame = pnh.param<std::string>("frame", "world");
  const std::string link = pnh.param<std::string>("link", "panda_link8");
  std::string urdf;
  if (!nh.getParam("robot_description", urdf))
  {
    ROS_FATAL("Cannot show the cell's paths: parameter '%s' is missing", nh.resolveName("robot_description").c_str());
    return 1;
  }
  cellwork_sim::ArmKinematics arm;
  std::string error;
  if (!arm.load(urdf, frame, link, &error))
  {
    ROS_FATAL("Cannot show the cell's paths: %s", error.c_str());
    return 1;
  }
  PathMarkers markers(nh, arm, frame, link);
  ros::spin();
  return 0;
}
