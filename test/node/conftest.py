import pytest

from harness import Master, Node, Peer
from simcell import launch_cell, start_move_group, stop_cell


@pytest.fixture
def master():
    m = Master()
    yield m
    m.stop()


@pytest.fixture
def peer(master):
    p = Peer(master)
    yield p
    p.stop()


@pytest.fixture
def run(master):
    """run(argv, env=None) starts a process beside the master; all are killed at the end."""
    started = []

    def start(argv, env=None):
        node = Node(master, argv, env)
        started.append(node)
        return node

    yield start
    for node in started:
        node.kill()


@pytest.fixture
def cell(master):
    """cell(*launch_args) starts a fresh simulated cell beside the master, for tests that move the arm."""
    started = []

    def start(*args):
        started.append(launch_cell(master, *args))
        return master

    yield start
    for node in started:
        stop_cell(node)


@pytest.fixture(scope="module")
def motion_server():
    """(master, peer) with the stand-in move_group but no state publisher, shared by a module's tests:
    the arm moves, and the peer publishes the link transforms that cell_audit verifies."""
    master = Master()
    peer = server = None
    try:
        peer = Peer(master)
        server = start_move_group(master, peer)
        yield master, peer
    finally:
        if server is not None:
            server.kill()
        if peer is not None:
            peer.stop()
        master.stop()
