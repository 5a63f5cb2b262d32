#!/usr/bin/env bash
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# The main job: installs what is missing, builds, then runs the simulated cell
# with link_reporter, zone_monitor and layout_probe while cell_audit moves the
# arm and verifies it. Shows the programs' own log lines and ends once
# cell_audit's outcome is clear (scripts/demo_filter.py); the full roslaunch
# output goes to .build/demo.log. With rviz:=true it runs on until Ctrl-C.
# With --moveit the simulated cell runs real move_group on the package's MoveIt
# configuration, the arm under ros_control where MoveIt has it (cell_hardware,
# the trajectory controller; else fake controllers), the programs built against
# MoveIt in .build/ws_moveit; --moveit moveit:=true runs them beside MoveIt's
# Panda demo instead. MoveIt is found by scripts/moveit_setup.sh.
# Usage: scripts/run_demo.sh [--moveit] [roslaunch arguments, e.g. rviz:=true unreachable:=true]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

moveit=false
if [ "${1:-}" = "--moveit" ]; then
  moveit=true
  shift
fi

bash scripts/install_deps.sh
mkdir -p "$repo/.build"
if $moveit; then
  if ! setup="$(bash scripts/moveit_setup.sh)"; then
    echo "run_demo: --moveit needs MoveIt: $setup" >&2
    echo "run_demo: install it (for example: sudo bash ../shared/moveit/install.sh) or run without --moveit." >&2
    exit 1
  fi
  set +u
  # shellcheck disable=SC1090
  source "$setup"
  set -u
  ws="$repo/.build/ws_moveit"
  build_args=(-Dcellwork_USE_MOVEIT=ON)
  filter_args=(--programs-only)
else
  ws="$repo/.build/ws"
  # The simulated cell's workspace, even where MoveIt is in the environment.
  build_args=(-Dcellwork_USE_MOVEIT=OFF)
  filter_args=()
fi
CELLWORK_WS="$ws" bash scripts/build.sh "${build_args[@]}" >"$repo/.build/build.log" 2>&1 || {
  tail -n 40 "$repo/.build/build.log"
  exit 1
}
if $moveit && ! bash scripts/built_against_moveit.sh "$ws/devel/lib/cellwork/cell_audit"; then
  echo "run_demo: $setup did not give the build MoveIt's planning interface (log: .build/build.log)" >&2
  exit 1
fi

set +u
# shellcheck disable=SC1091
source "$ws/devel/setup.bash"
set -u

# ROS scripts that start with "#!/usr/bin/env python3" (the MoveIt demo's
# joint_state_publisher) must find Debian's python first.
shim="$repo/.build/python3-shim"
mkdir -p "$shim"
ln -sf /usr/bin/python3 "$shim/python3"
export PATH="$shim:$PATH"

if $moveit && [[ " $* " == *" moveit:=true "* ]]; then
  echo "cellwork demo: starting the Panda MoveIt demo and the programs (full output: .build/demo.log)"
elif $moveit; then
  echo "cellwork demo: starting the simulated cell on real MoveIt ($CELLWORK_CONTROLLERS controllers) and the programs (full output: .build/demo.log)"
else
  echo "cellwork demo: starting the simulated cell and the programs (full output: .build/demo.log)"
fi
exec /usr/bin/python3 "$repo/scripts/demo_filter.py" --log "$repo/.build/demo.log" "${filter_args[@]}" -- \
  roslaunch cellwork demo.launch "$@"
