# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The arm's joint states as a test sees them: joint_watch.py beside the
master, its samples stamped on the test's monotonic clock."""
import os
import time

from harness import ROS_PYTHON, Node, wait_until

WATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "joint_watch.py")


class Joints:
    """The arm's joint states as the test process sees them."""

    def __init__(self, master, topic, source=None, names=None, tolerance=0.0):
        """source: the publisher's node name, names: the joints, whose messages alone count (joint_watch.py);
        tolerance: a change of every joint by at most this much is no change (rad)."""
        argv = [ROS_PYTHON, WATCH, topic]
        if source:
            argv += ["--source", source]
        if names:
            argv += ["--joints", ",".join(names)]
        self.node = Node(master, argv)
        try:
            wait_until(lambda: "ready" in self.node.lines, 60, "the joint state watcher")
        except AssertionError:
            self.node.kill()
            raise
        self._tolerance = tolerance
        self._parsed = 0
        self._last = None
        self._changes = []

    def changes(self):
        """Receipt times (monotonic) of the samples that differ from the one before."""
        lines = self.node.lines
        for line in lines[self._parsed:]:
            fields = line.split()
            if len(fields) > 1:
                q = tuple(float(v) for v in fields[1:])
                if self._last is None:
                    self._last = q
                elif len(q) != len(self._last) or any(abs(a - b) > self._tolerance for a, b in zip(q, self._last)):
                    self._changes.append(float(fields[0]))
                    self._last = q
        self._parsed = len(lines)
        return self._changes

    def latest(self):
        """Receipt time of the last sample."""
        for line in reversed(self.node.lines):
            fields = line.split()
            if len(fields) > 1:
                return float(fields[0])
        return None

    def last_change(self, since):
        later = [t for t in self.changes() if t > since]
        return later[-1] if later else None

    def wait_for_motion(self, since, moving_for):
        def moved():
            later = [t for t in self.changes() if t > since]
            return bool(later) and later[-1] - later[0] >= moving_for
        wait_until(moved, 60, "the arm moving for %.1f s" % moving_for)

    def wait_for_planned_motion(self, node, plan_line, timeout=60):
        """Waits for `node`'s plan line, then for the arm moving on it."""
        node.wait_for(lambda rs: any(r.text == plan_line for r in rs), timeout=timeout, what="the plan line")
        self.wait_for_motion(time.monotonic() - 0.05, moving_for=0.3)
