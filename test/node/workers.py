# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The number of parallel workers of a node-test session (pytest-xdist's `-n auto`):
two per core the run may use, at most MAX_WORKERS. A case runs a master and
several programs that mostly wait on timers and the arm, so that one worker a
core leaves the cores idle for most of a run. CELLWORK_TEST_WORKERS sets it.
Run as a program, it prints the number (scripts/moveit_lane.sh shares it out)."""
import os

MAX_WORKERS = 8


def session_workers():
    if os.environ.get("CELLWORK_TEST_WORKERS"):
        return int(os.environ["CELLWORK_TEST_WORKERS"])
    return max(1, min(MAX_WORKERS, 2 * len(os.sched_getaffinity(0))))


if __name__ == "__main__":
    print(session_workers())
