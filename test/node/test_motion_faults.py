"""An interrupted motion program stops the arm: SIGINT, SIGTERM or a node-name
clash while pose_mover or cell_audit waits before its motion or moves the arm.

One table of (program, interrupt, phase) cases runs on every platform found:
the simulated cell, and real MoveIt's Panda demo (fake controllers) where the
MoveIt build of the programs exists. The platform bits (how to start it, where
the binaries are, which topic carries the arm's state, how the client says it
is connected, how fast a program ends) sit in the platform classes. Each
platform is started once for the module: every case starts from wherever the
previous one stopped the arm, on a motion slow enough for all of them.
"""
import os
import signal
import subprocess
import time
import xmlrpc.client

import pytest

from harness import REPO, ROS_PYTHON, Master, Node, binary, wait_until
from simcell import CLIENT_LOGGER, launch_cell, stop_cell

PLAN_OK = "Visualizing plan "
STOPPING = ("WARN", "ros.cellwork", "Interrupted during the motion: stopping the arm")
NODE_NAMES = {"pose_mover": "/Pose_Mover", "cell_audit": "/WM_TEST_NODE"}
WATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "joint_watch.py")

# The arm counts as stopped when its joint states no longer change this long after the interrupt.
STOP_WITHIN = 0.2
# How long after the interrupt the joint states are watched.
SETTLE = 1.5
# The programs end this long after the interrupt at the latest; well within
# that after stopping a motion (stop, teardown, no transform listener).
END_WITHIN = 1.0
END_AFTER_STOP = 0.7

# A node-name clash: another node registers the program's name at the master,
# which then asks the program to shut down. The other node is only an address.
CLASH_TOPIC = "/cellwork_test_clash"
CLASH_API = "http://127.0.0.1:9/"


class SimCell:
    """sim_cell.launch with the arm at a fifth of its usual speed (a motion of about 16 s)."""

    name = "sim"
    joint_topic = "/joint_states"
    env = None

    def __init__(self, tmp):
        config = open(os.path.join(REPO, "config", "panda_arm.yaml")).read()
        assert "velocity_scaling: 0.5" in config
        self.config = os.path.join(tmp, "slow_panda_arm.yaml")
        with open(self.config, "w") as f:
            f.write(config.replace("velocity_scaling: 0.5", "velocity_scaling: 0.1"))

    def start(self):
        self.master = Master()
        try:
            self.cell = launch_cell(self.master, "config:=%s" % self.config)
        except Exception:
            self.master.stop()
            raise

    def stop(self):
        try:
            stop_cell(self.cell)
        finally:
            self.master.stop()

    def program(self, name):
        return [binary(name)]

    @staticmethod
    def connected(node):
        return any(r.text.startswith("Connected to move_group") for r in node.records(CLIENT_LOGGER))


class MoveItDemo:
    """MoveIt's Panda demo beside a test master, and the programs built against MoveIt."""

    name = "moveit"
    joint_topic = "/joint_states"
    # The fake controller and joint_state_publisher update at 10 Hz by default,
    # too coarse to time a stop; 100 Hz, as the simulated cell moves.
    params = {"/move_group/fake_interpolating_controller_rate": 100.0, "/joint_state_publisher/rate": 100.0}
    setup = "/opt/moveit/setup.bash"
    devel = os.environ.get("CELLWORK_MOVEIT_DEVEL", os.path.join(REPO, ".build", "ws_moveit", "devel"))

    def __init__(self, tmp):
        if not (os.path.exists(self.setup) and os.path.exists(os.path.join(self.devel, "lib", "cellwork", "cell_audit"))):
            pytest.skip("no MoveIt build of the programs (source %s; CELLWORK_WS=.build/ws_moveit scripts/build.sh)"
                        % self.setup)
        self.env = self._environment()

    def _environment(self):
        script = "source %s && source %s/setup.bash && env -0" % (self.setup, self.devel)
        out = subprocess.run(["bash", "-c", script], env={"HOME": os.environ.get("HOME", "/tmp"),
                                                          "PATH": "/usr/bin:/bin"},
                             stdout=subprocess.PIPE, check=True).stdout.decode()
        env = dict(item.split("=", 1) for item in out.split("\0") if "=" in item)
        for key in ("ROS_MASTER_URI", "ROS_IP", "ROS_HOSTNAME", "ROS_HOME", "ROS_LOG_DIR"):
            env.pop(key, None)
        return env

    def start(self):
        self.master = Master()
        for key, value in self.params.items():
            master_proxy(self).setParam("/cellwork_test", key, value)
        self.demo = Node(self.master, ["roslaunch", "moveit_resources_panda_moveit_config", "demo.launch",
                                       "use_rviz:=false"], self.env)
        try:
            wait_until(lambda: self._ready(), 120, "the MoveIt demo")
        except Exception:
            self.stop()
            raise

    def _ready(self):
        if self.demo.proc.poll() is not None:
            raise AssertionError("the MoveIt demo exited:\n%s" % self.demo.output()[-6000:])
        return any("You can start planning now!" in line for line in self.demo.lines)

    def stop(self):
        try:
            stop_cell(self.demo)
        finally:
            self.master.stop()

    def program(self, name):
        return [os.path.join(self.devel, "lib", "cellwork", name)]

    @staticmethod
    def connected(node):
        return any(r.text.startswith("Ready to take commands") for r in node.records(None))


class Joints:
    """The arm's joint states as the test process sees them."""

    def __init__(self, platform):
        self.node = Node(platform.master, [ROS_PYTHON, WATCH, platform.joint_topic], platform.env)
        wait_until(lambda: "ready" in self.node.lines, 60, "the joint state watcher")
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
                if self._last is not None and q != self._last:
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


@pytest.fixture(scope="module", params=[SimCell, MoveItDemo], ids=lambda p: p.name)
def platform(request, tmp_path_factory):
    p = request.param(str(tmp_path_factory.mktemp(request.param.name)))
    p.start()
    try:
        p.joints = Joints(p)
        yield p
    finally:
        if hasattr(p, "joints"):
            p.joints.node.kill()
        p.stop()


def master_proxy(platform):
    return xmlrpc.client.ServerProxy(platform.master.uri)


def registered(platform, name):
    code, _, state = master_proxy(platform).getSystemState("/cellwork_test")
    assert code == 1
    return any(name in nodes for kind in state for _, nodes in kind)


def send(sig):
    def interrupt(platform, node, name):
        node.proc.send_signal(sig)
    return interrupt


def clash(platform, node, name):
    master_proxy(platform).registerSubscriber(name, CLASH_TOPIC, "std_msgs/String", CLASH_API)


def end_clash(platform, name):
    master_proxy(platform).unregisterSubscriber(name, CLASH_TOPIC, CLASH_API)


INTERRUPTS = {"SIGINT": send(signal.SIGINT), "SIGTERM": send(signal.SIGTERM), "clash": clash}

# (program, interrupt, phase)
CASES = [(program, interrupt, phase)
         for phase in ("pause", "motion")
         for program in ("pose_mover", "cell_audit")
         for interrupt in INTERRUPTS]


@pytest.mark.parametrize("program,interrupt,phase", CASES, ids=["-".join(c) for c in CASES])
def test_interrupt_stops_the_arm_and_ends_the_program(platform, program, interrupt, phase):
    name = NODE_NAMES[program]
    node = Node(platform.master, platform.program(program), platform.env)
    try:
        if phase == "pause":
            node.wait_for(lambda rs: platform.connected(node), timeout=60, what="the client connected")
        else:
            node.wait_for(lambda rs: any(r.text == PLAN_OK for r in rs), timeout=60, what="the plan line")
            platform.joints.wait_for_motion(time.monotonic() - 0.05, moving_for=0.3)

        interrupted = time.monotonic()
        INTERRUPTS[interrupt](platform, node, name)
        status = node.wait_exit(10)
        took = time.monotonic() - interrupted
        # The arm's state goes on arriving: it stands still, it is not merely unheard of.
        wait_until(lambda: (platform.joints.latest() or 0.0) > interrupted + SETTLE, SETTLE + 10,
                   "joint states %.1f s after the interrupt" % SETTLE)
    finally:
        node.kill()
        if interrupt == "clash":
            end_clash(platform, name)

    assert status == 0, node.output()
    last_change = platform.joints.last_change(interrupted - 0.5)
    if phase == "pause":
        # No motion starts after the interrupt.
        assert last_change is None or last_change <= interrupted, node.output()
        assert took < END_WITHIN, "took %.2f s" % took
    else:
        assert last_change is not None and last_change >= interrupted - 0.25, "the arm was not moving"
        assert last_change <= interrupted + STOP_WITHIN, \
            "the arm moved until %.3f s after the interrupt" % (last_change - interrupted)
        assert STOPPING in node.records(), node.output()
        assert took < END_AFTER_STOP, "took %.2f s" % took
    assert not registered(platform, name)


def test_client_address_the_server_cannot_reach_is_named(platform):
    """The client's own address is wrong: the services it calls answer, but the
    server cannot connect back for the action. The message says so."""
    if platform.name != "sim":
        pytest.skip("the message is the stand-in client's; MoveIt's client has its own")
    # TEST-NET-1: no host answers there, while this node still reaches the master and the server.
    node = Node(platform.master, platform.program("cell_audit"), {"ROS_IP": "192.0.2.1"})
    try:
        node.wait_for(lambda rs: any(r.level == "ERROR" for r in node.records(CLIENT_LOGGER)),
                      timeout=60, what="the client giving up on the action")
        failure = [r for r in node.records(CLIENT_LOGGER) if r.level == "ERROR"][0]
        assert failure.text.startswith("Unable to connect to move_group action server '/move_group' within the allotted "
                                       "time (its services answer, so the server may not be able to reach this node "
                                       "at http://192.0.2.1:")
        assert failure.text.endswith(": check ROS_IP / ROS_HOSTNAME)")
        waiting = [r for r in node.records(CLIENT_LOGGER) if r.text.startswith("Waiting for move_group action server")]
        assert waiting and all("may not be able to reach this node" in r.text for r in waiting)
        # As after any failed motion, the verification goes on with negative verdicts.
        records = node.wait_for(lambda rs: any(r.text.startswith("ROBOT DID NOT MOVE") for r in rs), timeout=30,
                                what="a negative verdict")
        assert records[3].text == PLAN_OK
        assert node.interrupt() == 0
    finally:
        node.kill()
