#!/usr/bin/env bash
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# Installs what is missing, builds, and runs every test: catkin_lint, then all
# that the package registers with catkin, through ctest: the unit tests (gtest),
# a roslaunch check of each launch file and the pytest suites (test/package,
# and test/node: real master and real binaries, on the simulated cell); then the
# node tests whose RUNS_ON rows name MoveIt again on real MoveIt where it is
# installed (scripts/moveit_lane.sh), and the MoveIt branch compiled against
# the MoveIt 1.0 headers where they are found (scripts/melodic_check.sh). Shows
# each case as it ends (ctest --verbose; pytest on parallel workers, a line per
# case) and a failing case's output; ends with the counts of all and fails when
# a process of the run is still alive (every process the run starts carries
# CELLWORK_TEST_RUN).
# --sanitize (or CELLWORK_SANITIZE=1): the same tests, but the MoveIt lane and
# the compile check, on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer in a workspace of its own; every report of any
# process goes to a file, and any file fails the run.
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
CELLWORK_TEST_RUN="$$-$(date +%s%N)"
export CELLWORK_TEST_RUN
lint_failed=0
echo "== catkin_lint"
# The repository as cloned, not the workspace's linked copy of it. A clone into
# a directory of another name (a git worktree, say) would fail only on that name.
lint_ignore=()
[ "$(basename "$repo")" = cellwork ] || lint_ignore=(--ignore package_path_name)
catkin_lint -W2 --strict "${lint_ignore[@]}" "$repo" || { status=1; lint_failed=1; }

# The compilers' work (clang-tidy, the MoveIt lane's build) runs beside the
# simulated cell's tests, at the lowest priority: the tests mostly wait on
# their programs, and take the cores whenever they need them.
side_jobs=0
if [ "$sanitize" = 0 ]; then
  side_jobs=1
fi
logs="$repo/.build/test_logs"
mkdir -p "$logs"
if [ "$side_jobs" = 1 ]; then
  nice -n 19 bash scripts/moveit_lane.sh --build-only >"$logs/moveit_build.out" 2>&1 &
  moveit_build=$!
fi

# clang-tidy on the build's sources where it is installed (install_deps.sh
# installs it), counted as one more case.
lints=1
tidy=""
if command -v clang-tidy >/dev/null; then
  lints=2
  if [ "$side_jobs" = 1 ]; then
    nice -n 19 bash scripts/clang_tidy.sh "$ws/build" >"$logs/clang_tidy.out" 2>&1 &
    tidy=$!
  else
    echo "== clang-tidy"
    bash scripts/clang_tidy.sh "$ws/build" || { status=1; lint_failed=$((lint_failed + 1)); }
  fi
fi

echo "== unit tests, launch-file checks and pytest suites (ctest)"
rm -rf "$build/test_results"
if [ $# -gt 0 ]; then
  PYTEST_ADDOPTS="$(printf '%q ' "$@")"
  export PYTEST_ADDOPTS
fi
(cd "$build" && ctest --verbose) || status=1

if [ -n "$tidy" ]; then
  echo "== clang-tidy"
  tidy_status=0
  wait "$tidy" || tidy_status=$?
  cat "$logs/clang_tidy.out"
  [ "$tidy_status" -eq 0 ] || { status=1; lint_failed=$((lint_failed + 1)); }
fi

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
  # Its build, when it ran beside the tests above; the lane says it again when it fails.
  if [ "$side_jobs" = 1 ]; then
    wait "$moveit_build" || true
  fi
  # The motion programs' cases again on real MoveIt, where it is installed (else
  # one skip line); it takes the pytest arguments from PYTEST_ADDOPTS too.
  CELLWORK_JUNIT="$build/test_results/cellwork/pytest-moveit-lane.xml" \
    bash "$repo/scripts/moveit_lane.sh" || status=1
  # The MoveIt branch compiled against the MoveIt 1.0 (Melodic) headers with
  # the lane's flags, where they are found (else one skip line).
  CELLWORK_JUNIT="$build/test_results/cellwork/melodic-check.xml" \
    bash "$repo/scripts/melodic_check.sh" || status=1
fi

# Every test ends what it started: whatever is left is listed, ended, and fails the run.
echo "== processes of the run left running"
leftovers_failed=0
/usr/bin/python3 "$repo/test/node/leftovers.py" "CELLWORK_TEST_RUN=$CELLWORK_TEST_RUN" || { status=1; leftovers_failed=1; }

# The counts of every test case in the JUnit results (catkin_test_results reads
# the same files), catkin_lint, clang-tidy and the check for processes left
# running counted as one each.
echo "== results"
catkin_test_results "$build/test_results" || status=1
/usr/bin/python3 - "$build/test_results" "$((lint_failed + leftovers_failed))" "$((lints + 1))" <<'PY'
import sys
from catkin.test_results import aggregate_results2, test_results2
tests, errors, failures, skipped = aggregate_results2(test_results2(sys.argv[1]))
failed = errors + failures + int(sys.argv[2])
print("%d passed, %d failed, %d skipped" % (tests + int(sys.argv[3]) - failed - skipped, failed, skipped))
PY

exit $status
