#!/usr/bin/env bash
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# Takes the picture in doc/simulated_cell.md of the simulated cell: RViz with config/cell.rviz on a
# virtual X server, after pose_mover has moved the arm to its goal.
# Usage: scripts/screenshot_cell.sh [OUTPUT.png]   (default doc/cell_view.png)
# Needs a build (scripts/build.sh) and, beyond the package's dependencies, Xvfb and
# ImageMagick: apt-get install xvfb imagemagick
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$(realpath -m "${1:-$repo/doc/cell_view.png}")"
size="${CELLWORK_SCREEN:-1200x800}"

# setup.bash reads unset variables.
set +u
# shellcheck disable=SC1091
source "$repo/.build/ws/devel/setup.bash"
set -u

work="$(mktemp -d)"
pids=()
cleanup() {
  # roslaunch ends its nodes on SIGINT; then the X server.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -INT "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  [ -n "${CELLWORK_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# A display and a master port of our own, so that a running desktop or master is not touched.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
export DISPLAY=":$display" ROS_MASTER_URI="http://127.0.0.1:$port" ROS_IP=127.0.0.1 ROS_HOME="$work"
# The server logs to a file here: flush each line, so that its ready line is seen at once.
export ROSCONSOLE_STDOUT_LINE_BUFFERED=1

wait_for() {  # wait_for FILE TEXT SECONDS
  local deadline=$((SECONDS + $3))
  until grep -q "$2" "$1"; do
    if [ $SECONDS -ge $deadline ]; then
      echo "screenshot_cell: no '$2' within $3 s; see $1:" >&2
      tail -20 "$1" >&2
      exit 1
    fi
    sleep 0.2
  done
}

Xvfb "$DISPLAY" -screen 0 "${size}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
roslaunch -p "$port" cellwork sim_cell.launch rviz:=true >"$work/launch.log" 2>&1 &
pids+=($!)
wait_for "$work/launch.log" "Ready to plan and execute" 60

rosrun cellwork pose_mover 2>&1 | tee "$work/pose_mover.log"
grep -q "THE ROBOT HAS MOVED TO POSITION AS INTENDED" "$work/pose_mover.log"

# RViz draws the last joint states and markers within a few frames.
sleep "${CELLWORK_SETTLE:-3}"
mkdir -p "$(dirname "$out")"
import -display "$DISPLAY" -window root -define png:compression-level=9 "png8:$out"
echo "screenshot_cell: wrote $out ($(stat -c %s "$out") bytes)"
