# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""scripts/demo_filter.py: the demo's output filter on fed logs, and how it ends a
stand-in launch (a small script that prints records and reports each SIGINT)."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from harness import wait_until

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FILTER = os.path.join(REPO, "scripts", "demo_filter.py")

WELCOME = "[ INFO] [/WM_TEST_NODE] WELCOME TO TEST NODE "
POSITIVE = "[ INFO] [/WM_TEST_NODE]  ROBOT MOVED TO INTENDED POSITION. x/y deviations are 1e-06/3e-06"
NEGATIVE = "[ERROR] [/WM_TEST_NODE] ROBOT DID NOT MOVE TO INTENDED POSITION. x/y deviations are 0.4/0.4"


def pose(x):
    return "[ INFO] [/ROSNODE1] panda_link7 Position is  x = %s, y = 0, z = 0.7" % x


def feed(lines):
    out = subprocess.run([sys.executable, FILTER], input="".join(line + "\n" for line in lines),
                         capture_output=True, text=True, timeout=30)
    return out.returncode, out.stdout.splitlines(), out.stderr


SHOWN_WELCOME = "INFO  WM_TEST_NODE   WELCOME TO TEST NODE "
SHOWN_POSE = "INFO  ROSNODE1       panda_link7 Position is  x = 0.3, y = 0, z = 0.7"
SHOWN_POSITIVE = "INFO  WM_TEST_NODE    ROBOT MOVED TO INTENDED POSITION. x/y deviations are 1e-06/3e-06"
SHOWN_NEGATIVE = "ERROR WM_TEST_NODE   ROBOT DID NOT MOVE TO INTENDED POSITION. x/y deviations are 0.4/0.4"
OVER_POSITIVE = "cell_audit verified the arm at the goal; the demo is over."
OVER_NEGATIVE = "cell_audit found the arm away from the goal for a second after the motion; the demo is over."

FED_LOGS = [
    ("positive verdict",
     ["... logging to /tmp/roslaunch.log", WELCOME, pose(0.3), pose(0.31), "\x1b[31m" + POSITIVE + "\x1b[0m",
      pose(0.4), "[WM_TEST_NODE-7] process has finished cleanly"],
     0, [SHOWN_WELCOME, SHOWN_POSE, SHOWN_POSITIVE, OVER_POSITIVE]),
    ("ten negative verdicts", [WELCOME] + [NEGATIVE] * 12,
     1, [SHOWN_WELCOME, SHOWN_NEGATIVE, SHOWN_NEGATIVE, OVER_NEGATIVE]),
    ("nine negative verdicts", [NEGATIVE] * 9,
     1, [SHOWN_NEGATIVE, "cell_audit gave no verdict."]),
    ("a launch problem", ["RLException: [demo.launch] is neither a launch file", "[move_group-3] process has died"],
     1, ["RLException: [demo.launch] is neither a launch file", "[move_group-3] process has died",
         "cell_audit gave no verdict."]),
]


@pytest.mark.parametrize("lines,status,shown", [c[1:] for c in FED_LOGS], ids=[c[0] for c in FED_LOGS])
def test_fed_log(lines, status, shown):
    assert feed(lines)[:2] == (status, shown)


# Prints its argv-selected records, then keeps printing pose lines until SIGINT; counts the SIGINTs.
STAND_IN = textwrap.dedent("""
    import signal, sys, time
    interrupts = []
    signal.signal(signal.SIGINT, lambda *_: interrupts.append(1))
    records = {"positive": [%r], "negative": [%r] * 10, "none": []}[sys.argv[1]]
    for line in [%r] + records:
        print(line, flush=True)
    while not interrupts:
        print(%r, flush=True)
        time.sleep(0.05)
    time.sleep(0.3)
    print("stand-in launch: %%d SIGINT" %% len(interrupts), flush=True)
""") % (POSITIVE, NEGATIVE, WELCOME, pose(0.3))


def start_filter(tmp_path, *launch_args):
    stand_in = tmp_path / "launch.py"
    stand_in.write_text(STAND_IN)
    log = tmp_path / "demo.log"
    proc = subprocess.Popen([sys.executable, FILTER, "--log", str(log), "--", sys.executable, str(stand_in)]
                            + list(launch_args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    return proc, log


def test_clear_outcome_ends_the_launch_with_one_sigint(tmp_path):
    proc, log = start_filter(tmp_path, "negative")
    out, _ = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert out.splitlines()[-1] == OVER_NEGATIVE
    assert log.read_text().splitlines()[-1] == "stand-in launch: 1 SIGINT"


@pytest.mark.parametrize("outcome,status,last", [
    ("positive", 0, "cell_audit verified the arm at the goal; RViz shows it until Ctrl-C."),
    ("negative", 1, "cell_audit found the arm away from the goal for a second after the motion; "
                    "RViz shows it until Ctrl-C."),
    ("none", 0, "cellwork demo: stopped before cell_audit's verdict."),
])
def test_with_rviz_the_launch_runs_until_ctrl_c(tmp_path, outcome, status, last):
    proc, log = start_filter(tmp_path, outcome, "rviz:=true")
    try:
        # The stand-in goes on printing after the records: not stopped.
        wait_until(lambda: log.exists() and log.read_text().count(pose(0.3)) >= 20, 30, "20 pose lines in the log")
        os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C reaches the terminal's foreground process group
        out, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == status
    assert "Traceback" not in out
    assert out.splitlines()[-1] == last
    assert log.read_text().splitlines()[-1] == "stand-in launch: 1 SIGINT"
