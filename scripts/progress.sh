# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
# Sourced by the test command's scripts: `phase WHAT` prints the line
# "== WHAT [+N s HH:MM:SS]", N the seconds since the test command started
# (CELLWORK_T0, which it exports; else since the script started).
: "${CELLWORK_T0:=$(date +%s)}"
export CELLWORK_T0

stamp() {
  echo "[+$(($(date +%s) - CELLWORK_T0)) s $(date -u +%H:%M:%S)]"
}

phase() {
  echo "== $* $(stamp)"
}
