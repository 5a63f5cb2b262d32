# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Ctrl-C on a launch that runs a motion program beside the simulated cell
(`cell_audit.launch sim:=true`) during the motion: roslaunch signals every node
at once, and the cell stays up until the program has stopped the arm and
confirmed it (scripts/stop_after.py); on the chain, no warning of the
controller spawner that its controllers' hardware node was gone."""
from harness import Node
from platforms import BOTH

RUNS_ON = {
    "test_ctrl_c_on_the_launch_mid_motion_stops_the_arm_and_confirms_it": BOTH,
}

PLAN_OK = "Visualizing plan "
STOPPING = ("WARN", "Interrupted during the motion: stopping the arm")
STOPPED_PREFIX = "The arm has stopped: "
# The program's stop confirmation (at most 10 s), its end within 5 s after its last
# line, the cell's hold of at most 12 s after it, and roslaunch's own end.
LAUNCH_END_BOUND = 60


def test_ctrl_c_on_the_launch_mid_motion_stops_the_arm_and_confirms_it(master):
    # A slow motion, so that the interrupt lands inside it.
    launch = Node(master, ["roslaunch", "cellwork", "cell_audit.launch", "sim:=true", "velocity_scaling:=0.1"])
    try:
        launch.wait_for(lambda records: any(r.text.startswith(PLAN_OK) for r in records), 180, "the motion to start")
        assert launch.interrupt(LAUNCH_END_BOUND) == 0, launch.output()
    finally:
        launch.kill()
    records = launch.records()
    texts = [(r.level, r.text) for r in records]
    assert STOPPING in texts, launch.output()
    assert any(level == "INFO" and text.startswith(STOPPED_PREFIX)
               for level, text in texts[texts.index(STOPPING) + 1:]), launch.output()
    assert not any(level == "ERROR" for level, _ in texts), launch.output()
    assert not any("Controller Spawner error" in line for line in launch.lines), launch.output()
