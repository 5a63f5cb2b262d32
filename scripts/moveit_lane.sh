#!/usr/bin/env bash
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# The MoveIt lane of the test command: builds the package against real MoveIt
# in a workspace of its own (.build/ws_moveit, log in .build/ws_moveit.log) and
# runs the node tests' motion cases on real move_group: first on the package's
# own MoveIt configuration (config/moveit) with the controllers the build found
# (the chain, cell_hardware under ros_control, where MoveIt has ros_control; else
# fake controllers), test/node with CELLWORK_PLATFORM=moveit and
# CELLWORK_MOTION_CASES_ONLY=1, so every module with a RUNS_ON table runs its
# cases whose row names MoveIt (the others are skipped by their rows) and
# conftest.py deselects the modules without one, which the simulated cell's lane
# has run; on the chain, the motion faults and their supervision
# (test_motion_faults.py, test_motion_supervision.py) again with fake
# controllers; then the motion programs' main cases (test_motion_programs.py)
# again on the Panda MoveIt demo, a second, independently written
# configuration, where it is installed (else one line says it is skipped).
# Without MoveIt it prints one line saying why the lane is skipped.
# MoveIt is found by scripts/moveit_setup.sh; CELLWORK_MOVEIT_CONFIG names the
# Panda MoveIt config (default moveit_resources_panda_moveit_config).
# CELLWORK_JUNIT, when set, is the JUnit file of the lane's results on the
# package's configuration; those with fake controllers and on the Panda demo go
# beside it (-fake.xml, -panda.xml).
# The cases run on parallel workers (pytest-xdist, as many as
# test/node/conftest.py says), each with its own masters and move_group.
# --build-only: the setup and the build alone; --built: the tests alone, on
# the workspace that --build-only built (the test command builds it beside the
# stand-in's build, and runs the tests beside the simulated cell's).
# CELLWORK_JOBS: the number of make jobs (scripts/build.sh).
# Usage: scripts/moveit_lane.sh [--build-only | --built] [pytest arguments]
set -euo pipefail

build_only=0
built=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
elif [ "${1:-}" = "--built" ]; then
  built=1
  shift
fi

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
# shellcheck source=progress.sh
source scripts/progress.sh

found=0
setup="$(bash scripts/moveit_setup.sh)" || found=$?
if [ "$found" -eq 1 ]; then
  phase "MoveIt lane skipped: $setup"
  exit 0
elif [ "$found" -ne 0 ]; then
  echo "MoveIt lane: $setup"
  exit 1
fi
config="${CELLWORK_MOVEIT_CONFIG:-moveit_resources_panda_moveit_config}"

# setup.bash reads unset variables. It also replaces the catkin workspaces
# sourced before it (the simulated cell's), so the build overlays MoveIt only.
set +u
# shellcheck disable=SC1090
source "$setup"
set -u
if ! interface="$(rospack find moveit_ros_planning_interface 2>/dev/null)"; then
  echo "MoveIt lane: $setup provides no moveit_ros_planning_interface"
  exit 1
fi
version="$(sed -n 's:.*<version>\(.*\)</version>.*:\1:p' "$interface/package.xml")"

ws="$repo/.build/ws_moveit"
phase "MoveIt lane: MoveIt $version ($setup), workspace .build/ws_moveit"
mkdir -p "$ws"
# Its compile commands are the flags of the MoveIt 1.0 compile check (scripts/melodic_check.sh).
if [ "$built" = 0 ] && ! CELLWORK_WS="$ws" bash scripts/build.sh -Dcellwork_USE_MOVEIT=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >"$ws.log" 2>&1; then
  tail -n 40 "$ws.log"
  echo "MoveIt lane: the build failed (full log: .build/ws_moveit.log)"
  exit 1
fi
if ! bash scripts/built_against_moveit.sh "$ws/devel/lib/cellwork/pose_mover"; then
  grep -m1 "planning interface:" "$ws.log" || true
  echo "MoveIt lane: pose_mover was built without MoveIt (log: .build/ws_moveit.log)"
  exit 1
fi
[ "$build_only" = 1 ] && exit 0

set +u
# shellcheck disable=SC1091
source "$ws/devel/setup.bash"
set -u
if [ "${CELLWORK_PLATFORM:-}" != moveit ]; then
  echo "MoveIt lane: the workspace's setup file says CELLWORK_PLATFORM=${CELLWORK_PLATFORM:-}, not moveit"
  exit 1
fi

# 5: no test selected. Only pytest arguments (-k ...) may do that; the lane itself always has tests.
lane_pytest() {
  local status=0
  /usr/bin/python3 -m pytest -p no:cacheprovider -n auto -v -rfEs "$@" || status=$?
  if [ "$status" -eq 5 ] && { [ "$extra" -gt 0 ] || [ -n "${PYTEST_ADDOPTS:-}" ]; }; then
    status=0
  fi
  return "$status"
}
extra=$#
status=0
junit=()
[ -n "${CELLWORK_JUNIT:-}" ] && junit=(--junitxml="$CELLWORK_JUNIT")
controllers="${CELLWORK_CONTROLLERS:-fake}"
if [ "$controllers" = ros_control ] && [ "$extra" -eq 0 ]; then
  # The unit tests that only this build has (the chain's), beside the others' JUnit results.
  gtest=()
  [ -n "${CELLWORK_JUNIT:-}" ] && gtest=(--gtest_output="xml:${CELLWORK_JUNIT%.xml}-gtest.xml")
  phase "MoveIt lane: the chain's unit tests (test_joint_follower)"
  "$ws/devel/lib/cellwork/test_joint_follower" "${gtest[@]}" || status=$?
fi
if [ "$controllers" = ros_control ]; then
  phase "MoveIt lane: the package's MoveIt configuration (config/moveit) on the chain (cell_hardware, ros_control)"
else
  phase "MoveIt lane: the package's MoveIt configuration (config/moveit) on fake controllers (the build found no ros_control: .build/ws_moveit.log)"
fi
CELLWORK_DEVEL="$ws/devel" CELLWORK_MOVEIT_CONFIG=cellwork CELLWORK_MOVEIT_CONTROLLERS="$controllers" \
  CELLWORK_MOTION_CASES_ONLY=1 lane_pytest "${junit[@]}" "$repo/test/node" "$@" || status=$?

if [ "$controllers" = ros_control ]; then
  modules=()
  for module in test_motion_faults.py test_motion_supervision.py; do
    [ -f "$repo/test/node/$module" ] && modules+=("$repo/test/node/$module")
  done
  junit=()
  [ -n "${CELLWORK_JUNIT:-}" ] && junit=(--junitxml="${CELLWORK_JUNIT%.xml}-fake.xml")
  phase "MoveIt lane: the motion faults on the package's MoveIt configuration with fake controllers"
  CELLWORK_DEVEL="$ws/devel" CELLWORK_MOVEIT_CONFIG=cellwork CELLWORK_MOVEIT_CONTROLLERS=fake \
    lane_pytest "${junit[@]}" "${modules[@]}" "$@" || status=$?
fi

if ! rospack find "$config" >/dev/null 2>&1; then
  phase "MoveIt lane: the Panda MoveIt demo skipped: $setup provides no $config (CELLWORK_MOVEIT_CONFIG names another Panda MoveIt config)"
  exit "$status"
fi
junit=()
[ -n "${CELLWORK_JUNIT:-}" ] && junit=(--junitxml="${CELLWORK_JUNIT%.xml}-panda.xml")
phase "MoveIt lane: the motion programs on the Panda MoveIt demo ($config)"
CELLWORK_DEVEL="$ws/devel" CELLWORK_MOVEIT_CONFIG="$config" \
  lane_pytest "${junit[@]}" "$repo/test/node/test_motion_programs.py" "$@" || status=$?
exit "$status"
