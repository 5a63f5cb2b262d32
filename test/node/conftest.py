# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
import os

import pytest

import harness
import platforms
import workers
from arm import Joints
from harness import Master, Node, Peer, binary
from simcell import launch_cell, start_move_group, stop_cell


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    """The number of workers of `-n auto`."""
    return workers.session_workers()


def pytest_configure(config):
    """-n's load distribution, but the cases that one xdist_group mark names go
    to one worker (they share what is costly to make), where pytest-xdist has
    that distribution (2.5 and later; older ones distribute them as any). The
    workers learn it from pytest_configure_node."""
    workerinput = getattr(config, "workerinput", None)
    if workerinput is not None:
        config.option.loadgroup = workerinput.get("cellwork_loadgroup", False)
        return
    try:
        import xdist.scheduler
    except ImportError:
        return
    if hasattr(xdist.scheduler, "LoadGroupScheduling") and getattr(config.option, "dist", None) == "load":
        config.option.dist = "loadgroup"


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    node.workerinput["cellwork_loadgroup"] = node.config.getvalue("dist") == "loadgroup"


@pytest.fixture(scope="module", autouse=True)
def module_processes():
    """Ends, after the module's last case, every process its shared fixtures left running."""
    with harness.owner() as started:
        yield started


@pytest.hookimpl(hookwrapper=True)
def pytest_fixture_setup(fixturedef, request):
    """A module's fixture owns what it starts for the module, also when a case
    asks for it first (request.getfixturevalue) inside the case's own owner."""
    if fixturedef.scope != "module" or fixturedef.argname == "module_processes":
        yield
        return
    with harness.owned_by(request.getfixturevalue("module_processes")):
        yield


@pytest.fixture(autouse=True)
def case_processes():
    """Ends, after each case, every process the case (or its fixtures) left running."""
    with harness.owner():
        yield


# Before pytest-xdist's own hook on a worker, which reads the xdist_group marks.
@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    """Skips the cases that do not run on the platform under test (CELLWORK_PLATFORM,
    the platform the motion programs are built for). A module's RUNS_ON names the
    platforms of its tests: a tuple for all of them, or a table with a row for each
    test (by its name, or a parametrized case's name with its id). A platform is
    named as a whole (platforms.SIM, MOVEIT) or, for MoveIt, with its controllers
    (platforms.CHAIN, MOVEIT_FAKE). A module without
    one tests programs that do not use the planning interface and runs on every
    platform, but for its cases on the motion_server fixture (the stand-in
    move_group). CELLWORK_MOTION_CASES_ONLY=1 deselects such modules (not
    skipped), for a second run of the motion cases beside another move_group.
    A module's UNAVAILABLE(item), where it has one, says what this machine
    lacks for a case its row runs (root for network namespaces, say), or None:
    the case is skipped with that reason."""
    name = platforms.current_name()
    rows = platforms.current_rows()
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
        if not rows & set(runs_on):
            if any(row.split(":")[0] == name for row in runs_on):
                reason = "runs on %s only; the MoveIt cell here runs %s controllers" % (
                    ", ".join(runs_on), platforms.current().controllers)
            else:
                reason = "runs on %s only; the motion programs here are built for %s" % (", ".join(runs_on), name)
            item.add_marker(pytest.mark.skip(reason=reason))
            item.skipped_by_row = True
        elif getattr(item.module, "UNAVAILABLE", None) is not None:
            reason = item.module.UNAVAILABLE(item)
            if reason:
                item.add_marker(pytest.mark.skip(reason=reason))
                item.skipped_by_row = True
        kept.append(item)
    if deselected:
        config.hook.pytest_deselected(items=deselected)
        items[:] = kept
    group_shared_cell_cases(items)


# On eight workers the MoveIt lane's last two sessions (the run's tail, on
# cores that the others have left) have 1 to 6 cases a worker, the first
# sessions 14 and more.
CASES_A_WORKER_TO_GROUP = 8


def group_shared_cell_cases(items):
    """The cases of a module that use its shared cells, in groups of consecutive
    cases that each go to one worker (xdist_group): each worker that runs such a
    case starts the module's cells, several seconds of the machine's time for
    each. A module's cases make as many groups as half the session's workers,
    so that they still run side by side. A session of few cases for its
    workers (CASES_A_WORKER_TO_GROUP) is over in a few rounds: it would gain
    little from fewer cells, and its longest group would lengthen it."""
    session_workers = workers.session_workers()
    runnable = [item for item in items if not getattr(item, "skipped_by_row", False)]
    if len(runnable) < CASES_A_WORKER_TO_GROUP * session_workers:
        return
    by_module = {}
    for item in runnable:
        if uses_shared_cells(item) and not any(item.iter_markers("xdist_group")):
            by_module.setdefault(item.module.__name__, []).append(item)
    groups = max(1, (session_workers + 1) // 2)
    for module, cases in by_module.items():
        size = -(-len(cases) // groups)
        for index, item in enumerate(cases):
            item.add_marker(pytest.mark.xdist_group("%s-cells-%d" % (module, index // size)))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A node test is skipped by its RUNS_ON row or its module's UNAVAILABLE
    only: a skip from anywhere else (a fixture that finds no build of the
    platform, say) fails, so that a lane never passes with cases it silently
    did not run."""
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
    harness.end_all([node.kill for node in started])


@pytest.fixture
def cell(master):
    """cell(*launch_args) starts a fresh simulated cell beside the master, for tests that move the arm."""
    started = []

    def start(*args):
        started.append(launch_cell(master, *args))
        return master

    yield start
    harness.end_all([lambda node=node: stop_cell(node) for node in started])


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
    harness.end_all([cell.stop for cell in started])


# Kinds of cell whose arm no case moves (platforms.py): nothing to restore.
UNMOVED_KINDS = ("no_server", "other_group")
ARM_HOME = os.path.join(os.path.dirname(os.path.abspath(__file__)), "arm_home.py")


class ArmHome:
    """arm_home.py serving one shared cell: a node of its own for all of the
    cell's restores, not one started for each case."""
    # The longest restore: arm_home.py's own waits (60 s each) end sooner.
    ANSWER_WITHIN = 180

    def __init__(self, master, platform):
        self.node = Node(master, [harness.ROS_PYTHON, ARM_HOME, platform.name, "serve"], stdin=True)
        # Where the arm stands as its cell starts: what each restore brings it back to.
        self.home = self.ask("read").split()[1]

    def ask(self, home):
        """arm_home.py's answer: the arm's standing positions ("at ..."), or the cell restored to them."""
        answers = self._answers()
        self.node.send(home)

        def answered():
            if self.node.proc.poll() is not None:
                raise AssertionError("arm_home.py exited with %s:\n%s" % (self.node.proc.returncode,
                                                                          self.node.output()))
            return len(self._answers()) > len(answers)
        harness.wait_until(answered, self.ANSWER_WITHIN, "arm_home.py's answer to %r" % home)
        answer = self._answers()[len(answers)]
        if answer.startswith("failed: "):
            raise AssertionError("the module's shared cell could not be restored to its start (no goal in flight, "
                                 "the arm at its start pose): " + answer)
        return answer

    def _answers(self):
        return [line[len("answer "):] for line in self.node.lines if line.startswith("answer ")]


class SharedCells:
    """The cells of a module (shared_cell). Each case that uses them starts from a
    known cell: restore() cancels any goal left in flight at move_group and moves
    the arm back to where it stood when its cell started, or fails the case
    saying so."""

    def __init__(self, start_cell, platform, tmp_path_factory, processes):
        self._start_cell = start_cell
        self._platform = platform
        self._tmp = tmp_path_factory
        self._processes = processes
        self.started = {}

    def __call__(self, kind="default"):
        if kind not in self.started:
            with harness.owned_by(self._processes):
                master = Master()
                try:
                    cell = self._start_cell(master, kind, self._tmp.mktemp(kind))
                except BaseException:
                    master.stop()
                    raise
            self.started[kind] = (master, cell, None)
            if kind not in UNMOVED_KINDS:
                with harness.owned_by(self._processes):
                    homing = ArmHome(master, self._platform)
                self.started[kind] = (master, cell, homing)
        return self.started[kind][0]

    def restore(self):
        for _, _, homing in self.started.values():
            if homing is not None:
                homing.ask(homing.home)

    def stops(self):
        # end_all() ends the last first: each cell's helper, then the cell, then its master.
        return [stop for master, cell, homing in self.started.values()
                for stop in [master.stop, cell.stop] + ([homing.node.kill] if homing is not None else [])]

    def end(self):
        """Ends every cell now (each before its master); a later case starts them again."""
        stops = self.stops()
        self.started.clear()
        harness.end_all(stops)


@pytest.fixture(scope="module")
def shared_cell(request, platform, tmp_path_factory):
    """shared_cell(kind="default") starts, once per module and kind, a master of its
    own with a cell of the platform under test (kinds: platforms.py) and returns
    that master. Before each case that uses them, the module's cells are restored
    to their start (known_cells); the cases start and end their programs themselves.
    A module with cells of its own kinds has a start_cell(master, kind, tmp_path)."""
    # Started by a case, but the module's: they outlive the case.
    cells = SharedCells(getattr(request.module, "start_cell", platform.start_cell), platform, tmp_path_factory,
                        harness.current_owner())
    yield cells
    # Each cell before its master; all of them, also when ending one fails.
    harness.end_all(cells.stops())


def uses_shared_cells(item):
    return "shared_cell" in item.fixturenames and not getattr(item, "skipped_by_row", False)


def shared_cells_needed_after(item):
    """Whether a case of the module after `item` uses its shared cells."""
    items = item.session.items
    later = items[items.index(item) + 1:]
    return any(other.module is item.module and uses_shared_cells(other) for other in later)


@pytest.fixture(autouse=True)
def known_cells(request):
    """A case of a module with shared cells finds them as they started: no goal in
    flight, the arm at its start pose, whatever the case before did. After the
    module's last case that uses them, they end at once: idle, their processes
    would take the cores from the module's other cases."""
    cells = None
    if "shared_cell" in request.fixturenames:
        cells = request.getfixturevalue("shared_cell")
        # A module may have a shared_cell of its own.
        if not isinstance(cells, SharedCells):
            cells = None
    if cells is not None:
        cells.restore()
    yield
    if cells is not None and not shared_cells_needed_after(request.node):
        cells.end()


@pytest.fixture(scope="module")
def slow_cell(shared_cell):
    """The master of the module's slow cell (platforms.py: a motion of many seconds)."""
    return shared_cell("slow")


@pytest.fixture(scope="module")
def joints(platform, slow_cell):
    """The slow cell's joint states, watched for the whole module."""
    watch = Joints(slow_cell, platform.joint_states)
    yield watch
    watch.node.kill()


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
