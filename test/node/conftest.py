# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
import os

import pytest

import platforms
from harness import Master, Node, Peer, binary
from simcell import launch_cell, start_move_group, stop_cell


def pytest_collection_modifyitems(config, items):
    """Skips the cases that do not run on the platform under test (CELLWORK_PLATFORM,
    the platform the motion programs are built for). A module's RUNS_ON names the
    platforms of its tests: a tuple for all of them, or a table with a row for each
    test (by its name, or a parametrized case's name with its id). A module without
    one tests programs that do not use the planning interface and runs on every
    platform, but for its cases on the motion_server fixture (the stand-in
    move_group). CELLWORK_MOTION_CASES_ONLY=1 deselects such modules (not
    skipped), for a second run of the motion cases beside another move_group."""
    name = platforms.current_name()
    motion_only = os.environ.get("CELLWORK_MOTION_CASES_ONLY") == "1"
    kept, deselected = [], []
    for item in items:
        table = getattr(item.module, "RUNS_ON", None)
        if table is None:
            if motion_only:
                deselected.append(item)
                continue
            if name != platforms.SIM and "motion_server" in item.fixturenames:
                item.add_marker(pytest.mark.skip(reason="cell_audit moves the arm on the stand-in move_group of "
                                                 "motion_server; the motion programs here are built for %s" % name))
                item.skipped_by_row = True
            kept.append(item)
            continue
        if isinstance(table, dict):
            row = item.name if item.name in table else item.originalname
            if row not in table:
                raise pytest.UsageError("%s has no row in RUNS_ON" % item.nodeid)
            runs_on = table[row]
        else:
            runs_on = table
        if name not in runs_on:
            item.add_marker(pytest.mark.skip(reason="runs on %s only; the motion programs here are built for %s"
                                             % (", ".join(runs_on), name)))
            item.skipped_by_row = True
        kept.append(item)
    if deselected:
        config.hook.pytest_deselected(items=deselected)
        items[:] = kept


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A node test is skipped by its RUNS_ON row only: a skip from anywhere else (a
    fixture that finds no build of the platform, say) fails, so that a lane never
    passes with cases it silently did not run."""
    outcome = yield
    report = outcome.get_result()
    if report.skipped and not hasattr(report, "wasxfail") and not getattr(item, "skipped_by_row", False):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = "skipped outside its RUNS_ON row (%s): %s" % (platforms.current_name(), reason)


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


@pytest.fixture(scope="module")
def shared_cell(platform, tmp_path_factory):
    """shared_cell(kind="default") starts, once per module and kind, a master of its
    own with a cell of the platform under test (kinds: platforms.py) and returns
    that master. For cases whose programs leave the cell fit for the next case
    (the arm may stay where one left it); they start and end their programs themselves."""
    started = {}

    def start(kind="default"):
        if kind not in started:
            master = Master()
            try:
                cell = platform.start_cell(master, kind, tmp_path_factory.mktemp(kind))
            except BaseException:
                master.stop()
                raise
            started[kind] = (master, cell)
        return started[kind][0]

    yield start
    for master, cell in started.values():
        try:
            cell.stop()
        finally:
            master.stop()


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
