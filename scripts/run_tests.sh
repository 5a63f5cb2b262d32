#!/usr/bin/env bash
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# Installs what is missing, builds, and runs every test: catkin_lint, then all
# that the package registers with catkin, through ctest: the unit tests (gtest),
# a roslaunch check of each launch file and the pytest suites (test/package,
# and test/node: real master and real binaries, on the simulated cell); beside
# them the node tests whose RUNS_ON rows name MoveIt again on real MoveIt where
# it is installed (scripts/moveit_lane.sh), the MoveIt branch compiled against
# the MoveIt 1.0 headers where they are found (scripts/melodic_check.sh) and
# clang-tidy (scripts/clang_tidy.sh). Shows each case as it ends (ctest
# --verbose; pytest on parallel workers, a line per case; the MoveIt lane's
# lines start with "[MoveIt] "), a failing case's output, and every 30 s a
# line with the progress of the jobs that run beside; each phase's "==" line
# carries the seconds since the start and the time. Ends with the counts of
# all and fails when a process of the run is still alive (every process the
# run starts carries CELLWORK_TEST_RUN).
# The stand-in's build comes first, with a job per core; the MoveIt lane's
# follows beside the simulated cell's tests, also with a job per core, at
# normal priority, taking from ccache (scripts/build.sh) what the first
# compiled the same. clang-tidy and the MoveIt 1.0 compile check take the sources
# that a change since the merge base with main touches and that they have not
# seen clean with the same inputs before; CELLWORK_CHECKS=all (as .ci/run sets)
# takes every source but those they have seen clean.
# --sanitize (or CELLWORK_SANITIZE=1): the same tests, but the MoveIt lane and
# the compile check, on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer in a workspace of its own; every report of any
# process goes to a file, and any file fails the run.
# --load (or CELLWORK_TEST_LOAD=1): the node suites (ctest's and the MoveIt
# lane) run beside a CPU load of the run's own: one busy process per core the
# run may use, at normal priority, ended with the suites (and after an hour at
# the latest).
# Usage: scripts/run_tests.sh [--sanitize] [--load] [pytest arguments]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
CELLWORK_T0="$(date +%s)"
# shellcheck source=progress.sh
source scripts/progress.sh

sanitize="${CELLWORK_SANITIZE:-0}"
load="${CELLWORK_TEST_LOAD:-0}"
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=1 ;;
    --load) load=1 ;;
    *) break ;;
  esac
  shift
done
cores="$(nproc)"

# Jobs beside the phases in front: a job's output goes to $logs/NAME.out and
# its status, once it ends, to $logs/NAME.status; every 30 s the heartbeat
# prints the last line of each job still running.
logs="$repo/.build/test_logs"
mkdir -p "$logs"
rm -f "$logs"/*.out "$logs"/*.status "$logs"/*.txt "$logs"/*.xml "$logs"/*.ended
declare -A job_pid=()
start_job() {
  local name="$1"
  shift
  (
    status=0
    "$@" >"$logs/$name.out" 2>&1 || status=$?
    echo "$status" >"$logs/$name.status"
  ) &
  job_pid[$name]=$!
}
# A job's output and status, once it has ended.
job_result() {
  cat "$logs/$1.out"
  return "$(cat "$logs/$1.status" 2>/dev/null || echo 1)"
}
finish_job() {
  wait "${job_pid[$1]}" || true
  job_result "$1"
}
heartbeat() {
  local out name line last
  # Its sleep holds no output open: the output ends with the command.
  while sleep 30 >/dev/null 2>&1; do
    line=""
    for out in "$logs"/*.out; do
      [ -e "$out" ] || continue
      name="$(basename "$out" .out)"
      [ -e "$logs/$name.status" ] && continue
      last="$(tail -n 1 "$out" | tr -d '\r' | cut -c1-100)"
      line+="; $name: ${last:-started}"
    done
    [ -z "$line" ] || echo ".. running $(stamp) ${line#; }"
  done
}

load_pids=()
start_load() {
  local i
  for ((i = 0; i < cores; i++)); do
    timeout 3600 sh -c 'while :; do :; done' >/dev/null 2>&1 &
    load_pids+=($!)
  done
  echo ".. CPU load of the run's own: $cores busy processes (one per core) until the node suites end $(stamp)"
}
stop_load() {
  [ ${#load_pids[@]} -gt 0 ] || return 0
  kill "${load_pids[@]}" 2>/dev/null || true
  wait "${load_pids[@]}" 2>/dev/null || true
  load_pids=()
  echo ".. CPU load ended $(stamp)"
}

heartbeat &
heartbeat_pid=$!
trap 'kill "$heartbeat_pid" 2>/dev/null || true; stop_load' EXIT

phase "install"
bash scripts/install_deps.sh
# The simulated cell's workspace (stand-in client), even where MoveIt is in the environment.
if [ "$sanitize" = 1 ]; then
  ws="$repo/.build/ws_asan"
  reports="$repo/.build/sanitizer_reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
  build_args=(-DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags")
else
  ws="$repo/.build/ws"
  build_args=()
  # Nothing here reads it, and it takes about a quarter of the compile time
  # (scripts/build.sh); the sanitizers' build keeps it for their reports.
  export CELLWORK_DEBUG_INFO=0
fi
build="$ws/build"
rm -rf "$build/test_results"
CELLWORK_TEST_RUN="$$-$(date +%s%N)"
export CELLWORK_TEST_RUN
if [ $# -gt 0 ]; then
  PYTEST_ADDOPTS="$(printf '%q ' "$@")"
  export PYTEST_ADDOPTS
fi

# clang-tidy and the MoveIt 1.0 compile check: the sources a change since main
# touches, or every source.
check_scope=(--changed-since main)
[ "${CELLWORK_CHECKS:-changed}" = all ] && check_scope=()

# The MoveIt lane beside the simulated cell's tests: its build, then its tests,
# and the MoveIt 1.0 compile check on that build's flags.
moveit_side() {
  local status=0
  # The heartbeat shows the build's own log.
  ln -sf "$repo/.build/ws_moveit.log" "$logs/moveit_build.out"
  bash scripts/moveit_lane.sh --build-only >"$logs/moveit_build.txt" 2>&1 || status=$?
  echo "$status" >"$logs/moveit_build.status"
  if [ "$status" -ne 0 ]; then
    sed 's/^/[MoveIt] /' "$logs/moveit_build.txt"
    return "$status"
  fi
  # The MoveIt branch compiled against the MoveIt 1.0 (Melodic) headers with
  # the lane's flags, where they are found (else one skip line).
  start_job moveit_1_0_check env CELLWORK_JUNIT="$logs/melodic-check.xml" bash scripts/melodic_check.sh \
    "${check_scope[@]}"
  # The motion programs' cases again on real MoveIt, where it is installed (else
  # one skip line); it takes the pytest arguments from PYTEST_ADDOPTS too.
  # Its lines go to the output as they come, and to moveit_lane.out, whose last
  # line the heartbeat shows while the lane runs (its cases may wait for a
  # turn at the machine's load for longer than the heartbeat's 30 s).
  CELLWORK_JUNIT="$logs/pytest-moveit-lane.xml" CELLWORK_BESIDE_ENDED="$logs/ctest.ended" \
    bash scripts/moveit_lane.sh --built 2>&1 |
    sed -u 's/^/[MoveIt] /' | tee "$logs/moveit_lane.out" || status=$?
  echo "$status" >"$logs/moveit_lane.status"
  wait "${job_pid[moveit_1_0_check]}" || true
  return "$status"
}
if [ "$sanitize" = 0 ]; then
  phase "build of the stand-in's workspace in .build/ws (-j$cores)"
else
  phase "build with the sanitizers in .build/ws_asan"
fi
CELLWORK_WS="$ws" CELLWORK_JOBS="$cores" bash scripts/build.sh -Dcellwork_USE_MOVEIT=OFF "${build_args[@]}"
if [ "$sanitize" = 0 ]; then
  # After the stand-in's build, whose compiles of the sources that do not
  # see MoveIt it takes from ccache, beside the simulated cell's tests.
  phase "build of the MoveIt lane's workspace beside the tests (-j$cores, .build/ws_moveit.log)"
  CELLWORK_JOBS="$cores" moveit_side &
  moveit_pid=$!
fi
if [ "$sanitize" = 1 ]; then
  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$repo/test/sanitizer/lsan.supp:print_suppressions=0"
fi

# setup.bash reads unset variables.
set +u
# shellcheck disable=SC1091
source "$ws/devel/setup.bash"
set -u

status=0
lint_failed=0
phase "catkin_lint"
# The repository as cloned, not the workspace's linked copy of it. A clone into
# a directory of another name (a git worktree, say) would fail only on that name.
lint_ignore=()
[ "$(basename "$repo")" = cellwork ] || lint_ignore=(--ignore package_path_name)
catkin_lint -W2 --strict "${lint_ignore[@]}" "$repo" || { status=1; lint_failed=1; }

# clang-tidy on the build's sources where it is installed (install_deps.sh
# installs it), counted as one more case, beside the tests.
lints=1
if command -v clang-tidy >/dev/null; then
  lints=2
  start_job clang_tidy bash scripts/clang_tidy.sh -j "$cores" "${check_scope[@]}" "$build"
fi

[ "$load" = 1 ] && start_load
phase "unit tests, launch-file checks and pytest suites (ctest)"
# Two at a time: the pytest suites (the longest, first) beside the others.
(cd "$build" && ctest --verbose -j 2) || status=1
# The MoveIt lane may now give the cores to more of its sessions.
touch "$logs/ctest.ended"

if [ "$lints" = 2 ]; then
  phase "clang-tidy"
  finish_job clang_tidy || { status=1; lint_failed=$((lint_failed + 1)); }
fi

if [ "$sanitize" = 1 ]; then
  stop_load
  phase "sanitizer reports"
  if compgen -G "$reports/*" > /dev/null; then
    head -n 40 "$reports"/*
    echo "sanitizer reports: $(ls "$reports" | wc -l) (in $reports)"
    status=1
  else
    echo "sanitizer reports: none"
  fi
else
  phase "MoveIt lane (its lines above start with [MoveIt])"
  wait "$moveit_pid" || status=1
  stop_load
  phase "MoveIt 1.0 compile check"
  if [ -e "$logs/moveit_1_0_check.status" ]; then
    job_result moveit_1_0_check || status=1
  else
    echo "MoveIt 1.0 compile check: not run, the MoveIt lane's build failed"
  fi
  mkdir -p "$build/test_results/cellwork"
  cp "$logs"/*.xml "$build/test_results/cellwork/" 2>/dev/null || true
fi

# Every test ends what it started: whatever is left is listed, ended, and fails the run.
phase "processes of the run left running"
leftovers_failed=0
/usr/bin/python3 "$repo/test/node/leftovers.py" "CELLWORK_TEST_RUN=$CELLWORK_TEST_RUN" || { status=1; leftovers_failed=1; }

# What the checks beside the tests covered, just above the counts: a green
# count never hides a check that analysed nothing or was skipped.
checks_summary() {
  local line
  if [ "$lints" = 2 ]; then
    line="$(grep -m1 '^clang-tidy: [0-9]* sources, ' "$logs/clang_tidy.out" 2>/dev/null || true)"
    case "$line" in
      "") echo "clang-tidy: did not report what it analysed (.build/test_logs/clang_tidy.out)" ;;
      *", 0 to analyse "*) echo "clang-tidy: ran on no source: ${line#clang-tidy: } (CELLWORK_CHECKS=all: every source, as CI)" ;;
      *) echo "clang-tidy: ${line#clang-tidy: }" ;;
    esac
  else
    echo "clang-tidy: skipped, not installed"
  fi
  [ "$sanitize" = 0 ] || return 0
  line="$(grep -m1 'MoveIt lane skipped: ' "$logs/moveit_build.txt" 2>/dev/null || true)"
  [ -z "$line" ] || { line="${line#== }"; echo "${line% \[+*}"; }
  line="$(grep -m1 -e 'MoveIt 1.0 compile check skipped: ' -e '^melodic check: [0-9]* compiles, ' \
    "$logs/moveit_1_0_check.out" 2>/dev/null || true)"
  case "$line" in
    "") echo "MoveIt 1.0 compile check: not run (.build/test_logs/moveit_1_0_check.out)" ;;
    *"skipped: "*) line="${line#== }"; echo "${line% \[+*}" ;;
    *", 0 to run "*) echo "MoveIt 1.0 compile check: compiled no source: ${line#melodic check: } (CELLWORK_CHECKS=all: every source, as CI)" ;;
    *) echo "MoveIt 1.0 compile check: ${line#melodic check: }" ;;
  esac
}

# The counts of every test case in the JUnit results (catkin_test_results reads
# the same files), catkin_lint, clang-tidy and the check for processes left
# running counted as one each.
phase "results"
catkin_test_results "$build/test_results" || status=1
checks_summary
/usr/bin/python3 - "$build/test_results" "$((lint_failed + leftovers_failed))" "$((lints + 1))" <<'PY'
import sys
from catkin.test_results import aggregate_results2, test_results2
tests, errors, failures, skipped = aggregate_results2(test_results2(sys.argv[1]))
failed = errors + failures + int(sys.argv[2])
print("%d passed, %d failed, %d skipped" % (tests + int(sys.argv[3]) - failed - skipped, failed, skipped))
PY

exit $status
