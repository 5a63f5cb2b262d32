#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests (gtest,
# through ctest) and the node tests (pytest, real master and real binaries),
# then the MoveIt lane (scripts/moveit_lane.sh) where MoveIt is installed.
# Usage: scripts/run_tests.sh [pytest arguments]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

bash scripts/install_deps.sh
# This workspace is the simulated cell's, even where MoveIt is in the environment.
bash scripts/build.sh -Dcellwork_USE_MOVEIT=OFF

# setup.bash reads unset variables.
set +u
# shellcheck disable=SC1091
source "$repo/.build/ws/devel/setup.bash"
set -u

status=0
echo "== catkin_lint"
catkin_lint -W2 --strict "$repo/.build/ws/src/cellwork" || status=1

echo "== unit tests"
(cd "$repo/.build/ws/build" && ctest --output-on-failure) || status=1

echo "== node tests"
/usr/bin/python3 -m pytest -p no:cacheprovider -q "$repo/test/node" "$@" || status=1

# The motion programs again on real MoveIt, where it is installed (else one skip line).
bash "$repo/scripts/moveit_lane.sh" "$@" || status=1

exit $status
