#!/usr/bin/env bash
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# Runs clang-tidy with the repository's .clang-tidy on every C++ source of a
# build's compile_commands.json (scripts/build.sh exports it) but the system's
# (gtest's own, under /usr), one process per core. Prints the findings and
# fails on any.
# Usage: scripts/clang_tidy.sh BUILD_DIR
set -euo pipefail

# The repository itself, also when called through a build workspace's links
# to its entries (scripts/build.sh), which leave out its dot files.
repo="$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)"
build="$1"
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "clang_tidy: no $db; build with scripts/build.sh first" >&2
  exit 1
fi
mapfile -t sources < <(/usr/bin/python3 - "$db" <<'PY'
import json, sys
for f in sorted({entry["file"] for entry in json.load(open(sys.argv[1]))}):
    if not f.startswith("/usr/"):
        print(f)
PY
)
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
set +e
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --config-file="$repo/.clang-tidy" --quiet >"$log" 2>&1
tidy=$?
set -e
findings="$(grep -cE '(warning|error): ' "$log" || true)"
if [ "$tidy" -ne 0 ] || [ "$findings" -ne 0 ]; then
  grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" || true
  echo "clang-tidy: $findings finding(s) in ${#sources[@]} sources"
  exit 1
fi
echo "clang-tidy: no findings in ${#sources[@]} sources"
