#!/usr/bin/env bash
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# The MoveIt 1.0 compile check of the test command: every source of the MoveIt
# build compiled syntax-only, with -Werror, against the headers of each MoveIt
# 1.0 tree found (1.0.1 and 1.0.11: ROS Melodic's first and last), with the
# MoveIt build's own flags (.build/ws_moveit's compile_commands.json, the
# MoveIt lane's; built here first where it has none) and only MoveIt's include
# folder swapped (scripts/melodic_check.py). An error or a warning fails it,
# naming the file and the version.
# CELLWORK_MOVEIT_1_0 names the folder of the headers (default: shared/moveit-1.0
# beside the clone): moveit-1.0-headers.tar.zst, unpacked to .build/moveit-1.0,
# or the unpacked moveit-1.0.*/include trees. The packages the trees lack (the
# message headers (control_msgs too, for the motion watch), srdfdom, and
# ros_control's where the build has cell_hardware)
# come one folder each from the include folder of
# the MoveIt that scripts/moveit_setup.sh finds, never that folder itself, whose
# moveit/ would shadow the tree's. Without the headers or MoveIt it prints one
# line saying why it is skipped.
# A compile that ran clean with the same inputs before is not run again (the
# cache in .build/ws_moveit/build/melodic_check_cache).
# CELLWORK_JUNIT, when set, is the JUnit file of its results.
# Usage: scripts/melodic_check.sh [--changed-since REV]
#   --changed-since REV: only the sources a change since the merge base with REV touches
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
scope=()
if [ "${1:-}" = "--changed-since" ] && [ $# -ge 2 ]; then
  scope=(--changed-since "$2" --repo "$repo")
fi
# shellcheck source=progress.sh
source scripts/progress.sh
junit=()
[ -n "${CELLWORK_JUNIT:-}" ] && junit=(--junit "$CELLWORK_JUNIT")

skip() {
  phase "MoveIt 1.0 compile check skipped: $1"
  /usr/bin/python3 scripts/melodic_check.py --skipped "$1" "${junit[@]}"
  exit 0
}
fail() {
  echo "MoveIt 1.0 compile check: $1"
  /usr/bin/python3 scripts/melodic_check.py --failed "$1" "${junit[@]}" || true
  exit 1
}

if [ -n "${CELLWORK_MOVEIT_1_0:-}" ]; then
  headers="$CELLWORK_MOVEIT_1_0"
  [ -d "$headers" ] || fail "CELLWORK_MOVEIT_1_0=$headers is not a folder"
else
  headers="$(cd "$repo/.." && pwd)/shared/moveit-1.0"
  [ -d "$headers" ] || skip "no MoveIt 1.0 headers ($headers not found; CELLWORK_MOVEIT_1_0 names the folder)"
fi

found=0
setup="$(bash scripts/moveit_setup.sh)" || found=$?
if [ "$found" -eq 1 ]; then
  skip "no MoveIt for the message headers: $setup"
elif [ "$found" -ne 0 ]; then
  fail "$setup"
fi
moveit_include="$(dirname "$setup")/include"

work="$repo/.build/moveit-1.0"
rm -rf "$work"
mkdir -p "$work/deps"
root="$headers"
if [ -f "$headers/moveit-1.0-headers.tar.zst" ]; then
  tar --zstd -xf "$headers/moveit-1.0-headers.tar.zst" -C "$work" || fail "cannot unpack $headers/moveit-1.0-headers.tar.zst"
  root="$work"
fi
for package in moveit_msgs object_recognition_msgs octomap_msgs srdfdom control_msgs; do
  [ -d "$moveit_include/$package" ] || fail "$moveit_include has no $package"
  ln -s "$moveit_include/$package" "$work/deps/$package"
done
# ros_control, where MoveIt's prefix has it: cell_hardware's sources see its headers in the same folder.
for package in controller_interface controller_manager controller_manager_msgs hardware_interface \
  joint_limits_interface; do
  if [ -d "$moveit_include/$package" ]; then
    ln -s "$moveit_include/$package" "$work/deps/$package"
  fi
done

versions=()
names=()
for tree in "$root"/moveit-1.0.*/include; do
  header="$tree/moveit/version.h"
  [ -f "$header" ] || continue
  version="$(for part in MAJOR MINOR PATCH; do
    sed -n "s/^#define MOVEIT_VERSION_$part \([0-9]*\).*/\1/p" "$header"
  done | paste -sd.)"
  versions+=(--tree "$version=$tree:$work/deps")
  names+=("$version")
done
[ ${#names[@]} -gt 0 ] || fail "$headers holds no MoveIt 1.0 headers (moveit-1.0-headers.tar.zst or moveit-1.0.*/include)"

ws="$repo/.build/ws_moveit"
if [ ! -f "$ws/build/compile_commands.json" ]; then
  phase "MoveIt 1.0 compile check: building against MoveIt in .build/ws_moveit first (log .build/ws_moveit.log)"
  mkdir -p "$ws"
  # setup.bash reads unset variables.
  # shellcheck disable=SC1090
  if ! (set +u && source "$setup" && set -u &&
    CELLWORK_WS="$ws" bash scripts/build.sh -Dcellwork_USE_MOVEIT=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON) >"$ws.log" 2>&1; then
    tail -n 40 "$ws.log"
    fail "the build failed (full log: .build/ws_moveit.log)"
  fi
fi

phase "MoveIt 1.0 compile check: MoveIt ${names[*]} headers ($headers), the flags of .build/ws_moveit"
/usr/bin/python3 scripts/melodic_check.py --compile-commands "$ws/build/compile_commands.json" \
  --package "$ws/src/cellwork" --moveit-include "$moveit_include" "${versions[@]}" "${junit[@]}" \
  --cache "$ws/build/melodic_check_cache" "${scope[@]}"
