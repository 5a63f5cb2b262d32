import pytest

import platforms
from harness import Master, Node, Peer, binary
from simcell import launch_cell, start_move_group, stop_cell


def pytest_collection_modifyitems(config, items):
    """Skips the cases that do not run on the platform under test (CELLWORK_PLATFORM).
    A module's RUNS_ON table names the platforms of each of its tests; a module
    without one runs on the simulated cell only."""
    name = platforms.current_name()
    for item in items:
        table = getattr(item.module, "RUNS_ON", None)
        if table is not None and item.originalname not in table:
            raise pytest.UsageError("%s has no row in RUNS_ON" % item.nodeid)
        runs_on = table[item.originalname] if table is not None else (platforms.SIM,)
        if name not in runs_on:
            item.add_marker(pytest.mark.skip(reason="runs on %s only" % ", ".join(runs_on)))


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


@pytest.fixture(scope="session")
def platform():
    """The platform under test (platforms.py), picked by CELLWORK_PLATFORM."""
    return platforms.current()


@pytest.fixture
def motion_cell(master, platform, tmp_path):
    """motion_cell(kind="default") starts a fresh cell of the platform under test
    beside the master (kinds: platforms.py) and returns the master."""
    started = []

    def start(kind="default"):
        started.append(platform.start_cell(master, kind, tmp_path))
        return master

    yield start
    for cell in started:
        cell.stop()


@pytest.fixture
def program(run):
    """program(name, *ros_args, env=None) starts one of the package's programs beside the master."""
    def start(name, *ros_args, env=None):
        return run([binary(name)] + list(ros_args), env)

    return start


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
