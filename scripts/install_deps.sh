#!/usr/bin/env bash
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# Installs the Debian packages that cellwork needs to build, run and test: those
# of every dependency key in package.xml, through the table below, and the
# tools the scripts use. Idempotent: does nothing when every package is there.
# Prints what it installs in one line and a line per phase; apt's output goes to
# .build/install.log (CELLWORK_INSTALL_LOG: another file), whose tail it shows
# when a phase fails.
# Usage: scripts/install_deps.sh [--list]   (--list prints the keys and their
# packages and installs nothing)
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian packages of each package.xml key. Debian splits a ROS package into its
# message definitions (ros-*), C++ (lib*-dev) and Python (python3-*) parts. A
# message package that cellwork's C++ uses needs all three: catkin's message
# generation reads the definitions, and ROS's command-line tools load
# cellwork's messages in Python, which import the messages they are made of.
# An empty entry: nothing to install (Debian has no MoveIt nor ros_control; CMake
# uses them where they are installed).
declare -A debian=(
  [catkin]="catkin"
  [roscpp]="libroscpp-dev"
  [rosconsole]="librosconsole-dev"
  [std_msgs]="ros-std-msgs libstd-msgs-dev python3-std-msgs"
  [geometry_msgs]="ros-geometry-msgs libgeometry-msgs-dev python3-geometry-msgs"
  [sensor_msgs]="ros-sensor-msgs libsensor-msgs-dev python3-sensor-msgs"
  [trajectory_msgs]="ros-trajectory-msgs libtrajectory-msgs-dev python3-trajectory-msgs"
  [visualization_msgs]="ros-visualization-msgs libvisualization-msgs-dev python3-visualization-msgs"
  [actionlib]="libactionlib-dev python3-actionlib"
  [actionlib_msgs]="ros-actionlib-msgs libactionlib-msgs-dev python3-actionlib-msgs"
  [tf2]="libtf2-dev"
  [tf2_ros]="libtf2-ros-dev python3-tf2-ros"
  [tf2_msgs]="python3-tf2-msgs"
  [message_generation]="ros-message-generation"
  [message_runtime]="ros-message-runtime"
  [boost]="libboost-system-dev"
  [urdf]="liburdf-dev"
  [kdl_parser]="libkdl-parser-dev"
  [orocos_kdl]="liborocos-kdl-dev"
  [eigen]="libeigen3-dev"
  [diagnostic_msgs]="ros-diagnostic-msgs libdiagnostic-msgs-dev python3-diagnostic-msgs"
  [diagnostic_updater]="libdiagnostic-updater-dev"
  [diagnostic_aggregator]="libdiagnostic-aggregator-dev libdiagnostic-aggregator-tools"
  [robot_state_publisher]="ros-robot-state-publisher"
  [rviz]="rviz"
  [moveit_ros_planning_interface]=""
  [moveit_msgs]=""
  [moveit_ros_move_group]=""
  [moveit_fake_controller_manager]=""
  [moveit_planners_ompl]=""
  [moveit_kinematics]=""
  [joint_state_publisher]="joint-state-publisher"
  [controller_manager]=""
  [hardware_interface]=""
  [joint_limits_interface]=""
  [srdfdom]=""
  [std_srvs]="ros-std-srvs libstd-srvs-dev python3-std-srvs"
  [joint_state_controller]=""
  [joint_trajectory_controller]=""
  [position_controllers]=""
  [moveit_simple_controller_manager]=""
  [controller_manager_msgs]=""
  [control_msgs]=""
  [rospy]="python3-rospy"
  [roslaunch]="python3-roslaunch"
  [rosparam]="python3-rosparam"
  [rosservice]="python3-rosservice"
  [rostopic]="python3-rostopic"
  [rostest]="python3-rostest"
  [rosunit]="python3-rosunit"
  [python3-pytest]="python3-pytest"
  [python3-pytest-xdist]="python3-pytest-xdist"
  [shape_msgs]="ros-shape-msgs python3-shape-msgs"
)
# Used by the scripts beyond package.xml: compiler and ccache, gtest sources, the linters,
# rosrun, catkin_tools for `catkin build` workspaces; and the firewall test's
# nft and ip (network namespaces). The ROS command-line tools that README.md
# and doc/ use and no key brings: rosnode (which Debian's rosconsole needs too),
# roswtf, rosbag, and rosdiagnostic's module with the dateutil it imports but
# does not depend on.
tools="build-essential ccache cmake python3-catkin-pkg catkin-lint catkin-tools clang-tidy googletest libgtest-dev rosbash nftables iproute2"
tools+=" python3-rosnode python3-roswtf python3-rosbag rosdiagnostic python3-dateutil"

# Every <*depend> element of the manifest, one key per line (plain sed: a
# minimal system has no Python yet).
keys="$(sed -n 's|^[[:space:]]*<\([a-z_]*_\)\{0,1\}depend\([[:space:]][^>]*\)\{0,1\}>[[:space:]]*\([^<[:space:]]*\)[[:space:]]*</.*|\3|p' \
  "$repo/package.xml" | sort -u)"

read -ra packages <<<"$tools"
unknown=()
listing="tools: $tools"
for key in $keys; do
  if [ -z "${debian[$key]+set}" ]; then
    unknown+=("$key")
    continue
  fi
  listing+=$'\n'"$key: ${debian[$key]}"
  read -ra some <<<"${debian[$key]}"
  packages+=("${some[@]}")
done
if [ ${#unknown[@]} -ne 0 ]; then
  echo "install_deps: no Debian package known for package.xml key(s): ${unknown[*]}; add them to scripts/install_deps.sh" >&2
  exit 1
fi

if [ "${1:-}" = "--list" ]; then
  echo "$listing"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install_deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# apt's and dpkg's progress (a thousand lines on a new machine) goes to a log;
# the terminal gets what is installed and a line per phase, and the log's tail
# when a phase fails.
log="${CELLWORK_INSTALL_LOG:-$repo/.build/install.log}"
mkdir -p "$(dirname "$log")"
: >"$log"
shown="${log#"$repo"/}"
started=$(date +%s)

step() {
  local what="$1"
  shift
  echo "install_deps: $what"
  echo "== $what: $*" >>"$log"
  local status=0
  "$@" >>"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    {
      echo "install_deps: $* failed with status $status; the last 25 lines of $shown:"
      tail -n 25 "$log" | sed 's/^/  /'
    } >&2
    exit "$status"
  fi
}

echo "install_deps: installing ${#missing[@]} package(s): ${missing[*]} (apt's output: $shown)"
export DEBIAN_FRONTEND=noninteractive
step "updating the package lists" $SUDO apt-get update -q
step "downloading" $SUDO apt-get install -y -q --no-install-recommends --download-only "${missing[@]}"
step "installing" $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "install_deps: installed ${#missing[@]} package(s) in $(($(date +%s) - started)) s"
