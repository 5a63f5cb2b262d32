#!/usr/bin/env bash
# Builds cellwork in a catkin workspace of its own under .build/ (git-ignored).
# Usage: scripts/build.sh [extra catkin_make arguments]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ws="$repo/.build/ws"

mkdir -p "$ws/src"
if [ ! -e "$ws/src/cellwork" ]; then
  ln -s "$repo" "$ws/src/cellwork"
fi

cd "$ws"
# Debian's ROS tools run on Debian's python; another python3 may be first on PATH.
catkin_make \
  -DPYTHON_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCATKIN_ENABLE_TESTING=ON \
  -j"$(nproc)" "$@" all tests
