"""Every program ends in order on SIGINT and on SIGTERM: status 0, and the
master no longer knows the node."""
import os
import signal
import xmlrpc.client

import pytest
import yaml

from harness import REPO, binary
from simcell import CLIENT_LOGGER, SERVER_LOGGER


def registered(master, node):
    """Whether the master still lists `node` as publisher, subscriber or service provider, or knows its address."""
    proxy = xmlrpc.client.ServerProxy(master.uri)
    code, _, state = proxy.getSystemState("/cellwork_test")
    assert code == 1
    listed = any(node in nodes for kind in state for _, nodes in kind)
    return listed or proxy.lookupNode("/cellwork_test", node)[0] == 1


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


def waiting_for_server(node):
    return any(r.text.startswith("Waiting for") for r in node.records(CLIENT_LOGGER))


def server_ready(node):
    return any(r.text == "Ready to plan and execute" for r in node.records(SERVER_LOGGER))


# (program, node name, setup before the start, the phase in which the signal comes)
PROGRAMS = [
    ("link_reporter", "/ROSNODE1", None, in_loop),
    ("zone_monitor", "/ZoneMonitor", None, in_loop),
    ("layout_probe", "/TestNode", None, in_loop),
    ("pose_mover", "/Pose_Mover", None, waiting_for_server),
    ("cell_audit", "/WM_TEST_NODE", None, waiting_for_server),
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
