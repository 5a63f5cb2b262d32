#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests (gtest,
# through ctest) and the node tests (pytest, real master and real binaries).
# Usage: scripts/run_tests.sh [--sanitize] [pytest arguments]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

bash scripts/install_deps.sh

# --sanitize (or CELLWORK_SANITIZE=1): the same tests on a build with
# AddressSanitizer and UndefinedBehaviorSanitizer in a workspace of its own;
# every report of any process goes to a file, and any file fails the run.
sanitize="${CELLWORK_SANITIZE:-0}"
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=1
  shift
fi
ws="$repo/.build/ws"
if [ "$sanitize" = 1 ]; then
  ws="$repo/.build/ws_asan"
  reports="$repo/.build/sanitizer_reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
  CELLWORK_WS="$ws" bash scripts/build.sh -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags"
  export CELLWORK_DEVEL="$ws/devel"
  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$repo/test/sanitizer/lsan.supp:print_suppressions=0"
else
  bash scripts/build.sh
fi

# setup.bash reads unset variables.
set +u
# shellcheck disable=SC1091
source "$ws/devel/setup.bash"
set -u

status=0
echo "== catkin_lint"
catkin_lint -W2 --strict "$ws/src/cellwork" || status=1

echo "== unit tests"
(cd "$ws/build" && ctest --output-on-failure) || status=1

echo "== node tests"
/usr/bin/python3 -m pytest -p no:cacheprovider -q "$repo/test/node" "$@" || status=1

if [ "$sanitize" = 1 ]; then
  echo "== sanitizer reports"
  if compgen -G "$reports/*" > /dev/null; then
    head -n 40 "$reports"/*
    echo "sanitizer reports: $(ls "$reports" | wc -l) (in $reports)"
    status=1
  else
    echo "sanitizer reports: none"
  fi
fi

exit $status
