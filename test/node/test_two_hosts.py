# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The chain's cell across two hosts (twohost.py): the arm's control node
(cell_hardware under ros_control), robot_state_publisher, move_group and the
ROS master on the robot, pose_mover on the operator host, and between them a
link through a relay that delays, drops and partitions frames.

Cases: a healthy motion on the direct link, at 100±50 ms and at 10 % loss; a
Ctrl-C mid-motion on the direct link and at 100±50 ms, which stops the arm at
the controller and is confirmed. The delay and the loss begin with the plan
line, so that they act on the motion, its supervision, its stop and the
program's end; MoveIt's interface reads its parameters one call after the
other as it starts, which takes it about 50 s at 100±50 ms (bench/two_hosts.py
runs the whole program on the degraded link). Also a 3 s and a 30 s partition of the link
mid-motion, after which the program ends within its bound with an Error and
status 1, and, where the robot-side guard (supervisor_watchdog) is built, the
robot stops the arm within the guard's grace. The arm is watched on the robot,
not through the link. The cases share one cell; each brings the arm back to
the start pose first.
"""
import functools
import os
import shutil
import signal
import time

import pytest

import twohost
from arm import Joints
from harness import DEVEL, Node, binary, wait_until
from platforms import CHAIN, NODE_NAMES, MoveItPlatform, set_param
from simcell import stop_cell

RUNS_ON = (CHAIN,)

ARM_JOINTS = ["panda_joint%d" % n for n in range(1, 8)]
PLAN_OK = "Visualizing plan "
REACHED = " THE ROBOT HAS MOVED TO POSITION AS INTENDED "
NOT_MOVED = "THE ROBOT HAS NOT MOVED TO THE POSITION AS INTENDED"
STOPPING = ("WARN", "ros.cellwork", "Interrupted during the motion: stopping the arm")
SERVER_ENDED = "The arm has stopped: the server ended the motion"

# (delay, jitter, loss) of each frame, both directions.
LINKS = {
    "direct": (0.0, 0.0, 0.0),
    "delay_100ms": (0.1, 0.05, 0.0),
    "loss_10pc": (0.0, 0.0, 0.1),
}
# The longest one-way trip of a frame on a link.
ONE_WAY = {name: delay + jitter for name, (delay, jitter, _) in LINKS.items()}

# The motion's velocity scaling (move_group and the program's MoveIt
# interface read it from the parameter server as they start): about 2.5 s
# of motion, and 6 s for the partitions, so that a stop by the guard is
# seconds short of the trajectory's end.
SCALING_PARAM = "/robot_description_planning/default_velocity_scaling_factor"
SCALING, PARTITION_SCALING = 0.5, 0.2
# A whole motion and its program's end, on a loaded machine and a slow link.
MOTION_WITHIN = 120
# The trajectory controller's stop, and a margin for a busy machine, as in
# test_motion_supervision.py: the stop is sent at once and again every 0.1 s.
STOP_DURATION = MoveItPlatform.STOP_TRAJECTORY_DURATION
STOP_MARGIN = 1.0
EXIT_WITHIN = 60
# A program ends this long after a partition began at the latest, whatever the
# link does (doc/deployment.md), and MoveIt's interface takes up to
# end_within (platforms.py) to shut down.
PARTITION_BOUND = 15.0
END_MARGIN = MoveItPlatform.end_within
# The robot-side guard cancels the controller's goals once the program that
# supervises the motion has been lost this long (its ~grace, 1.5 s by default: doc/deployment.md).
GUARD = "supervisor_watchdog"
GUARD_NODE = "/" + GUARD
GUARD_GRACE = 1.5
# The partition begins this long after the arm starts to move.
PARTITION_AFTER = 0.5
# After the program's exit, or the partition's end, the arm is watched this long.
SETTLE = 1.5


def guard_binary():
    """The guard node's program, where it is built: in the devel space, else on PATH."""
    built = os.path.join(DEVEL, "lib", "cellwork", GUARD)
    return built if os.path.exists(built) else shutil.which(GUARD)


@functools.lru_cache(maxsize=None)
def _machine():
    return twohost.unavailable()


def UNAVAILABLE(item):
    machine = _machine()
    if machine is not None:
        return "two hosts in network namespaces: " + machine
    if item.originalname == "test_partition_guard_stops_the_arm" and guard_binary() is None:
        return "the robot-side guard is not built (no %s in %s/lib/cellwork nor on PATH)" % (GUARD, DEVEL)
    return None


@pytest.fixture(scope="module")
def hosts():
    """The two hosts, the master and the chain's cell on the robot, and the guard where it is built."""
    two = twohost.TwoHosts()
    two.start_master()
    cell = twohost.start_chain(two, SCALING, guard_binary(), GUARD_NODE)
    yield two
    stop_cell(cell)


@pytest.fixture
def arm(hosts):
    """The arm's joints, watched on the robot, once the arm stands at the start pose
    and the link is direct again; afterwards the link is direct and whole."""
    hosts.partition(False)
    hosts.set()
    twohost.arm_to_start(hosts)
    with hosts.robot.inside():
        set_param(hosts.robot, SCALING_PARAM, SCALING)
        joints = Joints(hosts.robot, "/joint_states", source="/cell_hardware", names=ARM_JOINTS, tolerance=1e-6)
    try:
        yield joints
    finally:
        joints.node.kill()
        hosts.partition(False)
        hosts.set()


def operator_program(hosts, name="pose_mover"):
    with hosts.operator.inside():
        return Node(hosts.operator, [binary(name)])


def assert_stands_after(joints, moment, what):
    """The arm does not move once `moment` is SETTLE s past."""
    wait_until(lambda: (joints.latest() or 0.0) > moment + SETTLE, SETTLE + 30,
               "the arm's joint states %.1f s after %s" % (SETTLE, what))
    later = [t for t in joints.changes() if t > moment]
    assert not later, "the arm moved on %.3f s after %s" % (later[-1] - moment, what)


def degrade_at_plan(hosts, node, link):
    """Sets the link once the program has planned (it moves the arm next)."""
    node.wait_for(lambda rs: any(r.text == PLAN_OK for r in rs), timeout=MOTION_WITHIN, what="the plan line")
    hosts.set(*LINKS[link])


@pytest.mark.parametrize("link", ["direct", "delay_100ms", "loss_10pc"])
def test_healthy_motion(hosts, arm, link):
    node = operator_program(hosts)
    degrade_at_plan(hosts, node, link)
    status = node.wait_exit(MOTION_WITHIN)
    exited = time.monotonic()
    assert node.records() == [("INFO", "ros.cellwork", PLAN_OK), ("INFO", "ros.cellwork", REACHED)], node.output()
    assert status == 0, node.output()
    assert arm.changes(), "the arm did not move"
    assert_stands_after(arm, exited, "the program's end")


@pytest.mark.parametrize("link", ["direct", "delay_100ms"])
def test_interrupt_stops_the_arm_at_the_controller(hosts, arm, link):
    node = operator_program(hosts)
    degrade_at_plan(hosts, node, link)
    arm.wait_for_motion(time.monotonic() - 0.05, moving_for=0.3)
    interrupted = time.monotonic()
    node.proc.send_signal(signal.SIGINT)
    status = node.wait_exit(EXIT_WITHIN)
    exited = time.monotonic()
    last = arm.last_change(interrupted - 0.5)
    assert last is not None and last >= interrupted - 0.25, "the arm was not moving"
    # The stop crosses the link once.
    bound = ONE_WAY[link] + STOP_DURATION + STOP_MARGIN
    assert last - interrupted <= bound, "the arm moved until %.3f s after the interrupt (bound %.1f s)" % (
        last - interrupted, bound)
    records = node.records()
    assert [r.text for r in records] == [PLAN_OK, STOPPING[2], SERVER_ENDED], node.output()
    assert records[1] == STOPPING and records[2].level == "INFO", node.output()
    assert status == 0, node.output()
    assert_stands_after(arm, exited, "the program's end")


class PartitionRun:
    """What a motion partitioned from its program showed: the program's end
    (monotonic; None if it outlived every bound), status and records; the arm's
    last change; the guard's records."""

    def __init__(self, partitioned, exited, status, records, output, last_change, guard_records):
        self.partitioned, self.exited, self.status = partitioned, exited, status
        self.records, self.output, self.last_change = records, output, last_change
        self.guard_records = guard_records


def partitioned_motion(hosts, joints, seconds):
    """A motion whose link is cut PARTITION_AFTER s after the arm starts, for
    `seconds` or until the program has ended: once it has, the rest of the
    partition would show nothing more."""
    with hosts.robot.inside():
        set_param(hosts.robot, SCALING_PARAM, PARTITION_SCALING)
    node = operator_program(hosts)
    joints.wait_for_planned_motion(node, PLAN_OK)
    joints.wait_for_motion(time.monotonic() - 0.05, moving_for=PARTITION_AFTER)
    hosts.partition(True)
    partitioned = time.monotonic()
    healed = False
    # Past its bound the program is left to the link's return, and then given as long again.
    give_up = partitioned + max(seconds, PARTITION_BOUND + END_MARGIN) + PARTITION_BOUND + END_MARGIN
    while node.proc.poll() is None and time.monotonic() < give_up:
        if not healed and time.monotonic() >= partitioned + seconds:
            hosts.partition(False)
            healed = True
        time.sleep(0.02)
    status = node.proc.poll()
    exited = time.monotonic() if status is not None else None
    if not healed:
        hosts.partition(False)
    node.kill()
    # The arm's last change, once it stands (or has run to its trajectory's end).
    def standing():
        changes = joints.changes()
        return (joints.latest() or 0.0) - (changes[-1] if changes else 0.0) > SETTLE
    wait_until(standing, 120, "the arm standing after the partition")
    source = hosts.guard if hosts.guard is not None else hosts.cell
    return PartitionRun(partitioned, exited, status, node.records(), node.output(),
                        joints.last_change(partitioned - 1.0), source.records())


@pytest.fixture(scope="module")
def partition_runs():
    """The partitioned motions of the module, by duration: one run serves the program's and the guard's cases."""
    return {}


@pytest.fixture
def partition_run(hosts, partition_runs, request):
    seconds = request.param
    if seconds not in partition_runs:
        partition_runs[seconds] = partitioned_motion(hosts, request.getfixturevalue("arm"), seconds)
    return partition_runs[seconds]


# (duration, whether it outlasts the program's bound)
PARTITIONS = [(3.0, False), (30.0, True)]


def on_one_worker(seconds, *values):
    """A case's parameters, with the mark that sends the cases of one partitioned
    run to the same worker (pytest-xdist's --dist loadgroup): the run is made once."""
    return pytest.param(seconds, *values, id="%gs" % seconds, marks=pytest.mark.xdist_group("partition-%gs" % seconds))


@pytest.mark.parametrize("partition_run,outlasts", [on_one_worker(*p) for p in PARTITIONS],
                         indirect=["partition_run"])
def test_partition_program_ends_within_its_bound(partition_run, outlasts):
    run = partition_run
    assert run.exited is not None, "the program had not ended %.0f s after the partition began; output:\n%s" % (
        time.monotonic() - run.partitioned, run.output)
    took = run.exited - run.partitioned
    assert took <= PARTITION_BOUND + END_MARGIN, "the program ended %.1f s after the partition began (bound %.0f s)" \
        ", status %s; output:\n%s" % (took, PARTITION_BOUND, run.status, run.output)
    assert run.status == 1, run.output
    assert not any(r.text == REACHED for r in run.records), run.output
    assert any(r.level == "ERROR" for r in run.records), run.output
    if outlasts:
        # With no word from the robot it says at Error what it could not confirm, before its verdict line.
        assert [r.text for r in run.records[-1:]] == [NOT_MOVED], run.output
        last = run.records[-2] if len(run.records) >= 2 else None
        assert last is not None and last.level == "ERROR" and \
            last.text.startswith("The arm's stop is not confirmed "), run.output


@pytest.mark.parametrize("partition_run", [on_one_worker(p) for p, _ in PARTITIONS], indirect=True)
def test_partition_guard_stops_the_arm(partition_run):
    run = partition_run
    bound = GUARD_GRACE + STOP_DURATION + STOP_MARGIN
    assert run.last_change is not None and run.last_change - run.partitioned <= bound, \
        "the arm moved until %.3f s after the partition began (bound %.1f s)" % (
            (run.last_change or run.partitioned) - run.partitioned, bound)
    # One Error line of the guard names the lost program.
    assert any(r.level == "ERROR" and NODE_NAMES["pose_mover"] in r.text for r in run.guard_records), \
        "\n".join("%s %s" % (r.level, r.text) for r in run.guard_records)
