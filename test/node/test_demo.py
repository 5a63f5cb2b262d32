# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The demo as scripts/run_demo.sh runs it after the build: demo_filter.py around
`roslaunch cellwork demo.launch`, beside a test master."""
import os
import signal

import pytest

from harness import REPO, ROS_PYTHON, wait_until
from platforms import BOTH, SIM

FILTER = os.path.join(REPO, "scripts", "demo_filter.py")
OVER_POSITIVE = "cell_audit verified the arm at the goal; the demo is over."
RUNS_ON = {
    # demo.launch starts the move_group that the programs are built for.
    "test_demo_ends_once_the_outcome_is_clear[reachable]": BOTH,
    # A reach limit of the stand-in move_group.
    "test_demo_ends_once_the_outcome_is_clear[unreachable]": (SIM,),
    "test_ctrl_c_ends_the_demo_quietly": BOTH,
}
OVER_NEGATIVE = "cell_audit found the arm away from the goal for a second after the motion; the demo is over."


def start_demo(run, tmp_path, *args):
    return run([ROS_PYTHON, FILTER, "--log", str(tmp_path / "demo.log"), "--", "roslaunch", "cellwork",
                "demo.launch"] + list(args))


@pytest.mark.parametrize("args,status,shown,last", [
    ((), 0, "INFO  WM_TEST_NODE    ROBOT MOVED TO INTENDED POSITION. x/y deviations are ", OVER_POSITIVE),
    (("unreachable:=true",), 1, "ERROR WM_TEST_NODE   ROBOT DID NOT MOVE TO INTENDED POSITION. x/y deviations are ",
     OVER_NEGATIVE),
], ids=["reachable", "unreachable"])
def test_demo_ends_once_the_outcome_is_clear(master, run, tmp_path, args, status, shown, last):
    demo = start_demo(run, tmp_path, *args)
    assert demo.wait_exit(120) == status, demo.output()
    lines = demo.lines
    assert lines[-1] == last
    assert any(line.startswith(shown) for line in lines)
    assert "INFO  WM_TEST_NODE   WELCOME TO TEST NODE " in lines
    assert any(line.startswith("INFO  ROSNODE1       panda_link7 Position is ") for line in lines)
    # Everything went to the log, roslaunch's shutdown included.
    log = (tmp_path / "demo.log").read_text()
    assert "WELCOME TO TEST NODE" in log and "shutting down processing monitor" in log


def test_ctrl_c_ends_the_demo_quietly(master, platform, run, tmp_path):
    demo = start_demo(run, tmp_path)
    demo.wait_for(lambda records: any(line.startswith("INFO  WM_TEST_NODE   WELCOME TO TEST NODE")
                                      for line in demo.lines), timeout=60, what="cell_audit to start")
    # The cell up as well: a Ctrl-C while Debian's joint_state_publisher still
    # imports rospy (or the chain's spawner still starts the controllers) ends it
    # with Python's traceback, whatever the demo does.
    wait_until(lambda: platform.cell_running(master), 60, "the cell running")
    os.killpg(demo.proc.pid, signal.SIGINT)  # as Ctrl-C reaches the terminal's foreground process group
    assert demo.wait_exit(30) == 0
    assert "Traceback" not in demo.output()
    assert demo.lines[-1] == "cellwork demo: stopped before cell_audit's verdict."
