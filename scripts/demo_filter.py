# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Runs the demo's roslaunch and shows only the programs' own log lines.

    demo_filter.py [--log FILE] [--programs-only] -- roslaunch cellwork demo.launch [args]
    demo_filter.py [--programs-only] < roslaunch-output.log

With a command it starts the command (with the ROSCONSOLE_FORMAT parsed here),
copies all of its output to FILE and ends it with SIGINT, as Ctrl-C would, once
the outcome is clear. Without one it filters its input. Lines that repeat with
only their numbers changed, such as link_reporter's pose lines at 10 Hz, are
shown at most every few seconds. With --programs-only, other nodes (MoveIt's
move_group) show only their warnings and errors.

The outcome is clear at cell_audit's positive verdict, or after ten negative
ones (a second of them: the arm no longer moves once the motion has
returned). Then nothing more is shown but launch problems. With rviz:=true the
launch keeps running after the outcome, so that RViz shows the final pose,
until Ctrl-C. Ctrl-C lets roslaunch shut down and ends quietly.

Exit status: 0 after a positive verdict or on Ctrl-C before any outcome; 1
after a negative outcome or when the launch ended without a verdict.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

FORMAT = "[${severity}] [${node}] ${message}"
RECORD = re.compile(r"^\[\s*(DEBUG|INFO|WARN|ERROR|FATAL)\] \[(\S+)\] (.*)$")
NUMBER = re.compile(r"(?<![A-Za-z_\d])-?\d+(\.\d+)?(e[-+]?\d+)?")
ANSI = re.compile(r"\x1b\[[0-9;]*m")
LAUNCH_PROBLEM = re.compile(r"^(ERROR|RLException|Traceback|\[\S+\] process has died)")
POSITIVE = " ROBOT MOVED TO INTENDED POSITION."
NEGATIVE = "ROBOT DID NOT MOVE TO INTENDED POSITION."
NEGATIVES_TO_END = 10
INTERVAL = 2.0
HOLD_ARG = re.compile(r"rviz:=(true|1)", re.IGNORECASE)
PROGRAMS = {"ROSNODE1", "ZoneMonitor", "TestNode", "WM_TEST_NODE", "Pose_Mover"}


class Demo:
    """What the demo output has shown so far; feed() takes one line and returns the text to show, or None."""

    def __init__(self, programs_only=False):
        self.programs_only = programs_only
        self.outcome = None  # "positive" or "negative" once it is clear
        self.negatives = 0
        self.last_shown = {}

    def feed(self, raw):
        line = ANSI.sub("", raw.rstrip("\n"))
        m = RECORD.match(line)
        if not m:
            return line if LAUNCH_PROBLEM.match(line) else None
        if self.outcome:
            return None
        level, node, text = m.groups()
        if text.startswith(POSITIVE):
            self.outcome = "positive"
        elif text.startswith(NEGATIVE):
            self.negatives += 1
            if self.negatives >= NEGATIVES_TO_END:
                self.outcome = "negative"
        if self.programs_only and node.lstrip("/") not in PROGRAMS and level in ("DEBUG", "INFO"):
            return None
        key = (node, NUMBER.sub("#", text))
        now = time.monotonic()
        if now - self.last_shown.get(key, -INTERVAL) < INTERVAL and not self.outcome:
            return None
        self.last_shown[key] = now
        return "%-5s %-14s %s" % (level, node.lstrip("/"), text)


def verdict_line(outcome, holding):
    if outcome == "positive":
        head = "cell_audit verified the arm at the goal"
    else:
        head = "cell_audit found the arm away from the goal for a second after the motion"
    return head + ("; RViz shows it until Ctrl-C." if holding else "; the demo is over.")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--log", help="file for the command's full output")
    parser.add_argument("--programs-only", action="store_true",
                        help="show other nodes' lines only at Warn and above")
    parser.add_argument("command", nargs="*", help="the roslaunch command (after --)")
    args = parser.parse_args(argv)

    state = {"interrupted": False, "launch": None}

    def stop_launch():
        launch, state["launch"] = state["launch"], None
        if launch is not None and launch.poll() is None:
            launch.send_signal(signal.SIGINT)

    def on_signal(signum, frame):
        state["interrupted"] = True
        stop_launch()

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)

    stream = sys.stdin
    launch = None
    if args.command:
        env = dict(os.environ, ROSCONSOLE_FORMAT=FORMAT, ROSCONSOLE_STDOUT_LINE_BUFFERED="1", PYTHONUNBUFFERED="1")
        # A session of its own: the terminal's Ctrl-C reaches only this process, which passes one SIGINT on.
        launch = subprocess.Popen(args.command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        stream = launch.stdout
        state["launch"] = launch
        if state["interrupted"]:
            stop_launch()
    holding = any(HOLD_ARG.fullmatch(a) for a in args.command)
    log = open(args.log, "wb") if args.log else None

    demo = Demo(args.programs_only)
    for raw in stream:
        if log:
            log.write(raw if isinstance(raw, bytes) else raw.encode())
            log.flush()
        text = raw.decode("utf-8", "replace") if isinstance(raw, bytes) else raw
        had_outcome = demo.outcome
        shown = demo.feed(text)
        if shown is not None:
            print(shown, flush=True)
        if demo.outcome and not had_outcome:
            print(verdict_line(demo.outcome, holding), flush=True)
            if not holding:
                stop_launch()
    if launch is not None:
        launch.wait()

    if demo.outcome:
        return 0 if demo.outcome == "positive" else 1
    if state["interrupted"]:
        print("cellwork demo: stopped before cell_audit's verdict.")
        return 0
    print("cell_audit gave no verdict" + ("; full output in %s" % args.log if args.log else "."))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
