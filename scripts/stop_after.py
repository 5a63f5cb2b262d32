#!/usr/bin/python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Runs a node of the simulated cell so that it outlives the named nodes when roslaunch stops the launch.

roslaunch sends SIGINT to every node at the same moment; a motion program then
stops the arm and confirms the stop against a cell that is stopping too. Used
as a launch-prefix, this passes roslaunch's SIGINT on to the node only once
none of the named nodes is registered with the master or answers there (at
most HOLD seconds, under roslaunch's 15 s before it escalates), and a SIGTERM
at once.

Usage: stop_after.py NODE... -- COMMAND [ARGS]
"""
import ctypes
import os
import signal
import subprocess
import sys
import time
import xmlrpc.client

import rosgraph

HOLD = 12.0
PR_SET_PDEATHSIG = 1


class _Timeout(xmlrpc.client.Transport):
    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.timeout = 1.0
        return connection


def alive(master, name):
    """Registered and answering: a node killed without unregistering stays in the master's graph."""
    try:
        uri = master.lookupNode(name)
        xmlrpc.client.ServerProxy(uri, transport=_Timeout()).getPid("/stop_after")
        return True
    except Exception:  # unknown, gone, or the master itself is gone: nothing to wait for
        return False


def own_group():
    # Out of roslaunch's process group, so that its SIGINT reaches the node only through
    # here; and ended with this process should roslaunch kill it.
    os.setpgid(0, 0)
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def main():
    split = sys.argv.index("--")
    names, command = sys.argv[1:split], sys.argv[split + 1:]
    received = []
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda number, frame: received.append(number))
    child = subprocess.Popen(command, preexec_fn=own_group)
    while child.poll() is None and not received:
        time.sleep(0.05)
    if child.poll() is None and received[0] == signal.SIGINT:
        master = rosgraph.Master("/stop_after")
        deadline = time.monotonic() + HOLD
        while (child.poll() is None and signal.SIGTERM not in received and time.monotonic() < deadline
               and any(alive(master, name) for name in names)):
            time.sleep(0.1)
    forwarded = 0
    while child.poll() is None:
        while forwarded < len(received) and child.poll() is None:
            child.send_signal(received[forwarded])
            forwarded += 1
        time.sleep(0.05)
    code = child.returncode
    sys.exit(128 - code if code < 0 else code)


if __name__ == "__main__":
    main()
