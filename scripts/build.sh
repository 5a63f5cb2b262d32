#!/usr/bin/env bash
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# Builds cellwork in a catkin workspace of its own under .build/ (git-ignored).
# Usage: scripts/build.sh [extra catkin_make arguments]
# CELLWORK_WS selects another workspace directory (default: .build/ws);
# CELLWORK_JOBS the number of make jobs (default: one per core the run may use).
# CELLWORK_CCACHE=0 compiles without ccache. CELLWORK_DEBUG_INFO=0 leaves out
# the debug information (-g), which takes about a quarter of the compile time.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ws="${CELLWORK_WS:-$repo/.build/ws}"
pkg="$ws/src/cellwork"

# The source space holds the package as links to the repository's top-level
# entries, never to the repository itself: a link back to a directory that
# contains the workspace would be a file-system loop for ROS's package crawl
# (rosrun's `find -L`).
if [ -L "$pkg" ]; then
  rm "$pkg"
fi
mkdir -p "$pkg"
for entry in "$repo"/*; do
  name="$(basename "$entry")"
  [ -e "$pkg/$name" ] || ln -s "$entry" "$pkg/$name"
done
# Entries removed from the repository leave dangling links behind.
find "$pkg" -maxdepth 1 -xtype l -delete

# Through ccache where it is installed (CELLWORK_CCACHE=0: not), in the user's
# own cache (ccache's folder and size, or CCACHE_DIR), so that every workspace
# and every clone of the package shares it: paths are made relative to the
# repository and the compile's folder is left out of the key, so a source that
# preprocesses the same in the MoveIt lane's workspace as in the stand-in's, or
# in another clone, is compiled once (its debug information then names the
# first one's folder).
launcher=()
if [ "${CELLWORK_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

flags="-O2 -g -DNDEBUG"
[ "${CELLWORK_DEBUG_INFO:-1}" = 0 ] && flags="-O2 -DNDEBUG"

cd "$ws"
# Debian's ROS tools run on Debian's python; another python3 may be first on PATH.
catkin_make "${launcher[@]}" \
  -DPYTHON_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCATKIN_ENABLE_TESTING=ON \
  -j"${CELLWORK_JOBS:-$(nproc)}" "$@" all tests
