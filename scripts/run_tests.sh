#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: catkin_lint, then all
# that the package registers with catkin, through ctest: the unit tests (gtest),
# a roslaunch check of each launch file and the pytest suites (test/package,
# and test/node: real master and real binaries, on the simulated cell); then the
# node tests whose RUNS_ON rows name MoveIt again on real MoveIt where it is
# installed (scripts/moveit_lane.sh). Ends with the counts of all.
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

build="$repo/.build/ws/build"
status=0
lint_failed=0
echo "== catkin_lint"
catkin_lint -W2 --strict "$repo/.build/ws/src/cellwork" || { status=1; lint_failed=1; }

echo "== unit tests, launch-file checks and pytest suites (ctest)"
rm -rf "$build/test_results"
if [ $# -gt 0 ]; then
  PYTEST_ADDOPTS="$(printf '%q ' "$@")"
  export PYTEST_ADDOPTS
fi
(cd "$build" && ctest --output-on-failure) || status=1

# The motion programs' cases again on real MoveIt, where it is installed (else
# one skip line); it takes the pytest arguments from PYTEST_ADDOPTS too.
CELLWORK_JUNIT="$build/test_results/cellwork/pytest-moveit-lane.xml" \
  bash "$repo/scripts/moveit_lane.sh" || status=1

# The counts of every test case in the JUnit results (catkin_test_results reads
# the same files), catkin_lint counted as one.
echo "== results"
catkin_test_results "$build/test_results" || status=1
/usr/bin/python3 - "$build/test_results" "$lint_failed" <<'EOF'
import sys
from catkin.test_results import aggregate_results2, test_results2
tests, errors, failures, skipped = aggregate_results2(test_results2(sys.argv[1]))
failed = errors + failures + int(sys.argv[2])
print("%d passed, %d failed, %d skipped" % (tests + 1 - failed - skipped, failed, skipped))
EOF

exit $status
