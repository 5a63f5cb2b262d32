#!/usr/bin/env bash
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# The MoveIt lane of the test command: builds the package against real MoveIt
# in a workspace of its own (.build/ws_moveit, log in .build/ws_moveit.log) and
# runs the node tests' motion cases on real move_group, in three pytest
# sessions (at the same time where the cores allow, below), each on workers
# of its own, its lines starting with its name: "cell: ", the package's own MoveIt configuration
# (config/moveit) with the controllers the build found (the chain,
# cell_hardware under ros_control, where MoveIt has ros_control; else fake
# controllers), test/node with CELLWORK_PLATFORM=moveit and
# CELLWORK_MOTION_CASES_ONLY=1, so every module with a RUNS_ON table runs its
# cases whose row names MoveIt (the others are skipped by their rows) and
# conftest.py deselects the modules without one, which the simulated cell's lane
# has run; on the chain, "cell-fake: ", the motion faults and their supervision
# (test_motion_faults.py, test_motion_supervision.py) again with fake
# controllers; "panda: ", the motion programs' main cases
# (test_motion_programs.py) again on the Panda MoveIt demo, a second,
# independently written configuration, where it is installed (else one line
# says it is skipped). The chain's unit tests (test_joint_follower, test_simulated_arm) run first.
# Without MoveIt it prints one line saying why the lane is skipped.
# MoveIt is found by scripts/moveit_setup.sh; CELLWORK_MOVEIT_CONFIG names the
# Panda MoveIt config (default moveit_resources_panda_moveit_config).
# CELLWORK_JUNIT, when set, is the JUnit file of the lane's results on the
# package's configuration; those with fake controllers and on the Panda demo go
# beside it (-fake.xml, -panda.xml).
# The cases run on parallel workers (pytest-xdist), each with its own masters
# and move_group: "cell" on the number test/node/workers.py gives a session
# (CELLWORK_TEST_WORKERS sets it), "cell-fake" on 3/4 and "panda" on 1/2 of it,
# rounded up, all at the same time where that makes at most two a core, else
# "cell" first and then the other two together (once "cell" or the test
# command's ctest beside the lane has ended).
# --build-only: the setup and the build alone; --built: the tests alone, on
# the workspace that --build-only built (the test command builds it after the
# stand-in's build, and runs both beside the simulated cell's tests).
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
# The lane's pytest sessions, each on workers of its own (its cases mostly wait
# for the arm), its lines starting with its name. The first gets the workers
# test/node/workers.py gives a session, the others a part of that number by
# their weights below. They run at the same time where the run's cores can
# take all their workers at two a core (as workers.py counts), else the first
# alone on the whole number, then the other two together: a starved cell
# misses the programs' own deadlines that the cases hold them to. The other
# two start early once the tests that run beside the lane have ended: the
# test command creates the file CELLWORK_BESIDE_ENDED names when its ctest
# ends. Their cases are then the run's last, so the fake controllers' session
# takes as many workers as the first, its module of the longer cases first.
workers="$(/usr/bin/python3 "$repo/test/node/workers.py")"
# A session's workers by its weight, of 4.
share() {
  echo $((($workers * $1 + 3) / 4))
}
together=0
[ $(($(share 4) + $(share 4) + $(share 2))) -le $((2 * $(nproc))) ] && together=1
session_pids=()
session_names=()
# start_session NAME WEIGHT (of 4: the session's share of the workers) JUNIT_SUFFIX, then
# environment assignments, then pytest's arguments after "--".
start_session() {
  local name="$1" weight="$2" suffix="$3"
  shift 3
  local assignments=()
  while [ "$1" != "--" ]; do
    assignments+=("$1")
    shift
  done
  shift
  local junit=()
  [ -n "${CELLWORK_JUNIT:-}" ] && junit=(--junitxml="${CELLWORK_JUNIT%.xml}$suffix.xml")
  (
    export "${assignments[@]}" CELLWORK_DEVEL="$ws/devel" CELLWORK_TEST_WORKERS="$(share "$weight")"
    lane_pytest "${junit[@]}" "$@" 2>&1 | sed -u "s/^/$name: /"
    exit "${PIPESTATUS[0]}"
  ) &
  session_pids+=($!)
  session_names+=("$name")
  # Apart from the others, the first runs alone until it ends, or until the
  # tests beside the lane have ended (CELLWORK_BESIDE_ENDED).
  if [ "$together" != 1 ] && [ ${#session_pids[@]} -eq 1 ]; then
    while kill -0 "${session_pids[0]}" 2>/dev/null &&
      ! { [ -n "${CELLWORK_BESIDE_ENDED:-}" ] && [ -e "$CELLWORK_BESIDE_ENDED" ]; }; do
      sleep 1
    done
  fi
}
end_session() {
  local session_status=0
  wait "${session_pids[$1]}" || session_status=$?
  phase "MoveIt lane, ${session_names[$1]}: ended with status $session_status"
  [ "$session_status" -eq 0 ] || status=$session_status
}
extra=$#
status=0
controllers="${CELLWORK_CONTROLLERS:-fake}"
if [ "$controllers" = ros_control ] && [ "$extra" -eq 0 ]; then
  # The unit tests that only this build has (the chain's), beside the others' JUnit results.
  phase "MoveIt lane: the chain's unit tests (test_joint_follower, test_simulated_arm)"
  for unit in test_joint_follower test_simulated_arm; do
    gtest=()
    [ -n "${CELLWORK_JUNIT:-}" ] && gtest=(--gtest_output="xml:${CELLWORK_JUNIT%.xml}-$unit.xml")
    "$ws/devel/lib/cellwork/$unit" "${gtest[@]}" || status=$?
  done
fi
if [ "$controllers" = ros_control ]; then
  phase "MoveIt lane, cell: the package's MoveIt configuration (config/moveit) on the chain (cell_hardware, ros_control)"
else
  phase "MoveIt lane, cell: the package's MoveIt configuration (config/moveit) on fake controllers (the build found no ros_control: .build/ws_moveit.log)"
fi
start_session cell 4 "" CELLWORK_MOVEIT_CONFIG=cellwork CELLWORK_MOVEIT_CONTROLLERS="$controllers" \
  CELLWORK_MOTION_CASES_ONLY=1 -- "$repo/test/node" "$@"

if [ "$controllers" = ros_control ]; then
  modules=()
  for module in test_motion_supervision.py test_motion_faults.py; do
    [ -f "$repo/test/node/$module" ] && modules+=("$repo/test/node/$module")
  done
  phase "MoveIt lane, cell-fake: the motion faults on the package's MoveIt configuration with fake controllers"
  start_session cell-fake 4 -fake CELLWORK_MOVEIT_CONFIG=cellwork CELLWORK_MOVEIT_CONTROLLERS=fake -- \
    "${modules[@]}" "$@"
fi

if rospack find "$config" >/dev/null 2>&1; then
  phase "MoveIt lane, panda: the motion programs on the Panda MoveIt demo ($config)"
  start_session panda 2 -panda CELLWORK_MOVEIT_CONFIG="$config" -- "$repo/test/node/test_motion_programs.py" "$@"
else
  phase "MoveIt lane: the Panda MoveIt demo skipped: $setup provides no $config (CELLWORK_MOVEIT_CONFIG names another Panda MoveIt config)"
fi

for i in "${!session_pids[@]}"; do
  end_session "$i"
done
exit "$status"
