# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Processes that carry an environment marker, found wherever they were
reparented: the test harness ends a process's whole tree by the marker each
process it starts carries, and the test command lists and ends what its run
left behind by the marker of the run (an exit status of 1 when there was any).

Usage: leftovers.py NAME=VALUE
"""
import os
import signal
import sys


def marked(marker):
    """The pids of the processes whose environment holds `marker` ("NAME=VALUE"), but this one's."""
    needle = marker.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            # Gone meanwhile, or another user's.
            continue
        if needle in environ:
            found.append(int(entry))
    return found


def kill(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        return "(gone)"


def ancestors():
    pids, pid = set(), os.getpid()
    while pid > 1:
        pids.add(pid)
        try:
            with open("/proc/%d/stat" % pid) as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            break
    return pids


def main(marker):
    left = [pid for pid in marked(marker) if pid not in ancestors()]
    for pid in left:
        print("left running: pid %d: %s" % (pid, command_line(pid)))
    kill(left)
    print("processes of the run left running: %d%s" % (len(left), " (ended now)" if left else ""))
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
