#!/usr/bin/env bash
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# Runs clang-tidy with the repository's .clang-tidy on every C++ source of a
# build's compile_commands.json (scripts/build.sh exports it) but the system's
# (gtest's own, under /usr), on parallel jobs, each source's inputs once: a
# source analysed clean before with the same inputs is not analysed again (the
# cache in BUILD_DIR/clang_tidy_cache; scripts/clang_tidy.py says what counts).
# Prints a line per source, the findings, and fails on any.
# Usage: scripts/clang_tidy.sh [-j N] [--changed-since REV] BUILD_DIR
#   -j N: N analyses at once (default: one per core the run may use)
#   --changed-since REV: only the sources a change since the merge base with REV touches
set -euo pipefail

# The repository itself, also when called through a build workspace's links
# to its entries (scripts/build.sh), which leave out its dot files.
repo="$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)"
exec /usr/bin/python3 "$repo/scripts/clang_tidy.py" --repo "$repo" "$@"
