#!/usr/bin/env bash
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# Whether a built program links MoveIt's planning interface: status 0 if it
# does, 1 if not (or it is not there).
# Usage: scripts/built_against_moveit.sh PROGRAM
set -euo pipefail

# ldd's whole output first: `ldd | grep -q` under pipefail fails when grep
# quits before ldd has written its last line.
libraries="$(ldd "$1" 2>/dev/null)" || exit 1
[[ "$libraries" == *moveit_move_group_interface* ]]
