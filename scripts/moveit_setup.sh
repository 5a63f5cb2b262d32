#!/usr/bin/env bash
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# Finds the MoveIt installation to build and test against and prints the setup
# file that puts it into the environment, looking in this order:
#   1. CELLWORK_MOVEIT_SETUP, a setup file of your choice;
#   2. the environment as it is: the first catkin prefix on CMAKE_PREFIX_PATH
#      that holds moveit_ros_planning_interface (after `source /opt/moveit/setup.bash`,
#      or a ROS distribution's setup.bash with MoveIt);
#   3. /opt/moveit/setup.bash (where ../shared/moveit/install.sh puts MoveIt).
# Without one it prints why and exits 1; a CELLWORK_MOVEIT_SETUP that is no file
# exits 2.
set -euo pipefail

if [ -n "${CELLWORK_MOVEIT_SETUP:-}" ]; then
  if [ -f "$CELLWORK_MOVEIT_SETUP" ]; then
    echo "$CELLWORK_MOVEIT_SETUP"
    exit 0
  fi
  echo "CELLWORK_MOVEIT_SETUP=$CELLWORK_MOVEIT_SETUP is not a file"
  exit 2
fi

IFS=: read -r -a prefixes <<<"${CMAKE_PREFIX_PATH:-}"
for prefix in "${prefixes[@]}"; do
  if [ -f "$prefix/share/moveit_ros_planning_interface/cmake/moveit_ros_planning_interfaceConfig.cmake" ] &&
    [ -f "$prefix/setup.bash" ]; then
    echo "$prefix/setup.bash"
    exit 0
  fi
done

if [ -f /opt/moveit/setup.bash ]; then
  echo /opt/moveit/setup.bash
  exit 0
fi

echo "no MoveIt (none on CMAKE_PREFIX_PATH, no /opt/moveit/setup.bash; CELLWORK_MOVEIT_SETUP names a setup file)"
exit 1
