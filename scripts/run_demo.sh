#!/usr/bin/env bash
# The main job: installs what is missing, builds, then runs the simulated cell
# with link_reporter, zone_monitor and layout_probe while cell_audit moves the
# arm and verifies it. Shows the programs' own log lines and ends once
# cell_audit's outcome is clear (scripts/demo_filter.py); the full roslaunch
# output goes to .build/demo.log. With rviz:=true it runs on until Ctrl-C.
# Usage: scripts/run_demo.sh [roslaunch arguments, e.g. rviz:=true unreachable:=true]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

bash scripts/install_deps.sh
mkdir -p "$repo/.build"
bash scripts/build.sh >"$repo/.build/build.log" 2>&1 || {
  tail -n 40 "$repo/.build/build.log"
  exit 1
}

set +u
# shellcheck disable=SC1091
source "$repo/.build/ws/devel/setup.bash"
set -u

echo "cellwork demo: starting the simulated cell and the programs (full output: .build/demo.log)"
exec /usr/bin/python3 "$repo/scripts/demo_filter.py" --log "$repo/.build/demo.log" -- \
  roslaunch cellwork demo.launch "$@"
