"""Shows the programs' own log lines from a roslaunch run, without its noise.

Reads roslaunch's output (with ROSCONSOLE_FORMAT='[${severity}] [${node}] ${message}')
on stdin. Lines that repeat with only their numbers changed, such as
link_reporter's pose lines at 10 Hz, are shown at most every few seconds.
With --programs-only, other nodes (MoveIt's move_group) show only their
warnings and errors. Exits 0 when cell_audit's positive verdict was seen, 1
otherwise.
"""
import re
import sys
import time

RECORD = re.compile(r"^\[\s*(DEBUG|INFO|WARN|ERROR|FATAL)\] \[(\S+)\] (.*)$")
NUMBER = re.compile(r"(?<![A-Za-z_\d])-?\d+(\.\d+)?(e[-+]?\d+)?")
ANSI = re.compile(r"\x1b\[[0-9;]*m")
LAUNCH_PROBLEM = re.compile(r"^(ERROR|RLException|Traceback|\[\S+\] process has died)")
VERDICT = "ROBOT MOVED TO INTENDED POSITION."
INTERVAL = 2.0
PROGRAMS = {"ROSNODE1", "ZoneMonitor", "TestNode", "WM_TEST_NODE", "Pose_Mover"}


def main():
    programs_only = "--programs-only" in sys.argv[1:]
    last_shown = {}
    verdict = False
    for raw in sys.stdin:
        line = ANSI.sub("", raw.rstrip("\n"))
        m = RECORD.match(line)
        if not m:
            if LAUNCH_PROBLEM.match(line):
                print(line, flush=True)
            continue
        level, node, text = m.groups()
        if VERDICT in text and not text.startswith("ROBOT DID NOT"):
            verdict = True
        if programs_only and node.lstrip("/") not in PROGRAMS and level in ("DEBUG", "INFO"):
            continue
        key = (node, NUMBER.sub("#", text))
        now = time.monotonic()
        if now - last_shown.get(key, -INTERVAL) < INTERVAL:
            continue
        last_shown[key] = now
        print("%-5s %-14s %s" % (level, node.lstrip("/"), text), flush=True)
    if verdict:
        print("cell_audit verified the arm at the goal; the demo is over.")
        return 0
    print("cell_audit gave no positive verdict; full output in .build/demo.log")
    return 1


if __name__ == "__main__":
    sys.exit(main())
