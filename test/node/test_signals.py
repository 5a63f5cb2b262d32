# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The programs that are not motion programs end in order on SIGINT and on
SIGTERM: status 0, and the master no longer knows the node. The motion
programs' interrupts, in every phase, are in test_motion_faults.py."""
import os
import signal
import xmlrpc.client

import pytest
import yaml

from harness import REPO, binary
from platforms import SIM, registered
from simcell import SERVER_LOGGER

# Where each case runs. doc/platforms.md's table shows the same.
RUNS_ON = {
    "test_signal_ends_the_program_in_order": (SIM,),
}


def load_planning_server_params(master):
    """What sim_cell.launch gives the planning server, set directly, so that the test signals the server itself."""
    proxy = xmlrpc.client.ServerProxy(master.uri)
    with open(os.path.join(REPO, "urdf", "panda.urdf")) as f:
        proxy.setParam("/cellwork_test", "/robot_description", f.read())
    with open(os.path.join(REPO, "config", "panda_arm.yaml")) as f:
        proxy.setParam("/cellwork_test", "/move_group", yaml.safe_load(f))


def in_loop(node):
    # Without transforms every cycle of a cycling program logs a failed lookup.
    return any(r.level == "WARN" for r in node.records())


def server_ready(node):
    return any(r.text == "Ready to plan and execute" for r in node.records(SERVER_LOGGER))


# (program, node name, setup before the start, the phase in which the signal comes)
PROGRAMS = [
    ("link_reporter", "/ROSNODE1", None, in_loop),
    ("zone_monitor", "/ZoneMonitor", None, in_loop),
    ("layout_probe", "/TestNode", None, in_loop),
    ("sim_move_group", "/move_group", load_planning_server_params, server_ready),
]
SIGNALS = [signal.SIGINT, signal.SIGTERM]


@pytest.mark.parametrize("sig", SIGNALS, ids=[s.name for s in SIGNALS])
@pytest.mark.parametrize("program,name,setup,ready", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_signal_ends_the_program_in_order(master, run, program, name, setup, ready, sig):
    if setup:
        setup(master)
    node = run([binary(program)])
    node.wait_for(lambda rs: ready(node), timeout=60, what="%s running" % program)
    assert registered(master, name)
    node.proc.send_signal(sig)
    assert node.wait_exit(10) == 0
    assert not registered(master, name)
