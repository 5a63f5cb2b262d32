#!/usr/bin/env bash
# Installs the Debian packages that cellwork needs to build, run and test.
# Idempotent: does nothing when every package is already installed.
set -euo pipefail

packages=(
  # build
  build-essential cmake catkin python3-catkin-pkg catkin-lint
  libboost-system-dev googletest libgtest-dev
  # ROS client libraries and messages
  ros-core-dev libroscpp-dev librosconsole-dev
  libstd-msgs-dev libgeometry-msgs-dev libsensor-msgs-dev libtrajectory-msgs-dev
  libtf2-dev libtf2-ros-dev libtf2-geometry-msgs-dev
  libactionlib-dev libactionlib-msgs-dev ros-message-generation
  # simulated cell
  liburdf-dev libkdl-parser-dev liborocos-kdl-dev libeigen3-dev ros-robot-state-publisher
  rviz
  # tools: roslaunch, rosrun, rostest
  python3-roslaunch python3-rostest rosbash
  # node tests
  python3-pytest python3-rospy python3-tf2-ros python3-std-msgs
  python3-sensor-msgs python3-geometry-msgs python3-actionlib
  # node tests on MoveIt: the messages that MoveIt's planning-scene messages use
  python3-shape-msgs python3-trajectory-msgs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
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

echo "install_deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
