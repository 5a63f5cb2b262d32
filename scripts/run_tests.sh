#!/usr/bin/env bash
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# Installs what is missing, builds, and runs every test: catkin_lint, then all
# that the package registers with catkin, through ctest: the unit tests (gtest),
# a roslaunch check of each launch file and the pytest suites (test/package,
# and test/node: real master and real binaries, on the simulated cell); then the
# node tests whose RUNS_ON rows name MoveIt again on real MoveIt where it is
# installed (scripts/moveit_lane.sh). Ends with the counts of all.
# --sanitize (or CELLWORK_SANITIZE=1): the same tests, but the MoveIt lane, on
# a build with AddressSanitizer and UndefinedBehaviorSanitizer in a workspace
# of its own; every report of any process goes to a file, and any file fails
# the run.
# Usage: scripts/run_tests.sh [--sanitize] [pytest arguments]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

sanitize="${CELLWORK_SANITIZE:-0}"
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=1
  shift
fi

bash scripts/install_deps.sh
# The simulated cell's workspace (stand-in client), even where MoveIt is in the environment.
if [ "$sanitize" = 1 ]; then
  ws="$repo/.build/ws_asan"
  reports="$repo/.build/sanitizer_reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
  CELLWORK_WS="$ws" bash scripts/build.sh -Dcellwork_USE_MOVEIT=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags"
  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$repo/test/sanitizer/lsan.supp:print_suppressions=0"
else
  ws="$repo/.build/ws"
  bash scripts/build.sh -Dcellwork_USE_MOVEIT=OFF
fi

# setup.bash reads unset variables.
set +u
# shellcheck disable=SC1091
source "$ws/devel/setup.bash"
set -u

build="$ws/build"
status=0
lint_failed=0
echo "== catkin_lint"
catkin_lint -W2 --strict "$ws/src/cellwork" || { status=1; lint_failed=1; }

# clang-tidy on the build's sources where it is installed (install_deps.sh
# installs it), counted as one more case.
lints=1
if command -v clang-tidy >/dev/null; then
  echo "== clang-tidy"
  lints=2
  bash scripts/clang_tidy.sh "$ws/build" || { status=1; lint_failed=$((lint_failed + 1)); }
fi

echo "== unit tests, launch-file checks and pytest suites (ctest)"
rm -rf "$build/test_results"
if [ $# -gt 0 ]; then
  PYTEST_ADDOPTS="$(printf '%q ' "$@")"
  export PYTEST_ADDOPTS
fi
(cd "$build" && ctest --output-on-failure) || status=1

if [ "$sanitize" = 1 ]; then
  echo "== sanitizer reports"
  if compgen -G "$reports/*" > /dev/null; then
    head -n 40 "$reports"/*
    echo "sanitizer reports: $(ls "$reports" | wc -l) (in $reports)"
    status=1
  else
    echo "sanitizer reports: none"
  fi
else
  # The motion programs' cases again on real MoveIt, where it is installed (else
  # one skip line); it takes the pytest arguments from PYTEST_ADDOPTS too.
  CELLWORK_JUNIT="$build/test_results/cellwork/pytest-moveit-lane.xml" \
    bash "$repo/scripts/moveit_lane.sh" || status=1
fi

# The counts of every test case in the JUnit results (catkin_test_results reads
# the same files), catkin_lint and clang-tidy counted as one each.
echo "== results"
catkin_test_results "$build/test_results" || status=1
/usr/bin/python3 - "$build/test_results" "$lint_failed" "$lints" <<'PY'
import sys
from catkin.test_results import aggregate_results2, test_results2
tests, errors, failures, skipped = aggregate_results2(test_results2(sys.argv[1]))
failed = errors + failures + int(sys.argv[2])
print("%d passed, %d failed, %d skipped" % (tests + int(sys.argv[3]) - failed - skipped, failed, skipped))
PY

exit $status
