# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""cell_hardware's faults as a real arm's driver has them, against the real
binary with its controllers (joint_state_controller and the trajectory
controller, spawned as cell.launch spawns them): a stalled control loop
(SIGSTOP, SIGCONT) resets the controllers, ending their goal, and moves no
joint more in one cycle than its velocity limit allows; a non-finite command
holds every joint until ~reset_fault; a restarted node starts where the arm
stood (~last_positions); and it runs a description of the engineer's own,
with a hand's finger, from ~joints and ~start_positions."""
import os
import re
import signal
import time

import pytest
import yaml

from harness import REPO, ROS_PYTHON, binary, wait_until
from arm import Joints
from platforms import CHAIN, set_param
from simcell import START
from test_chain import CLIENT, CONTROLLERS, PATH_TOLERANCE, PREEMPTED, SUCCEEDED, ABORTED, PATH_TOLERANCE_VIOLATED, \
    READY, client_lines, load_descriptions

RUNS_ON = (CHAIN,)

ARM = ["panda_joint%d" % n for n in range(1, 8)]
VELOCITY_LIMITS = [2.175, 2.175, 2.175, 2.175, 2.61, 2.61, 2.61]  # urdf/panda.urdf
RATE = 500.0            # cell_hardware's ~rate
STALL_PERIODS = 50      # its ~stall_periods
STATE_RATE = CONTROLLERS["joint_state_controller"]["publish_rate"]
STOP_DURATION = CONTROLLERS["panda_arm_controller"]["stop_trajectory_duration"]
STALL_RE = re.compile(r"^The control loop stalled for (\d+\.\d{3}) s \((\d+) periods; a stall is more than 50, "
                      r"~stall_periods\): the controllers are reset, their goals end and the arm is held where it "
                      r"stands$")
NAN_FAULT = ("A position command is not finite (panda_joint1: nan): a fault of the whole arm; every joint holds "
             "and follows no command until the fault is reset (~reset_fault)")
RESUMED = "7 joints at their last positions (~last_positions), controller manager at 500 Hz"


def load_controllers(master, controllers=None):
    for name, config in (controllers or CONTROLLERS).items():
        set_param(master, "/" + name, config)


def start_hardware(master, run, ready=READY, controllers=("joint_state_controller", "panda_arm_controller"),
                   args=()):
    """cell_hardware and its controllers, as cell.launch starts them."""
    hardware = run([binary("cell_hardware")] + list(args))
    hardware.wait_for(lambda rs: any(r.text == ready for r in rs), timeout=60, what="cell_hardware running")
    spawner = run(["rosrun", "controller_manager", "spawner"] + list(controllers))
    started = "Started controllers: " + ", ".join(controllers)
    wait_until(lambda: any(started in line for line in spawner.lines), 60,
               "the controllers started; spawner:\n%s" % "\n".join(spawner.lines))
    return hardware


def samples(joints):
    """(stamp, positions) of every joint state sample so far."""
    out = []
    for line in joints.node.lines:
        fields = line.split()
        if len(fields) > 2:
            out.append((float(fields[1]), [float(v) for v in fields[2:]]))
    return out


def arm_joints(master, names=ARM):
    return Joints(master, "/joint_states", source="/cell_hardware", names=names)


def moved(joints, joint, by):
    """Whether `joint` (an index) has moved by `by` rad from the start."""
    last = samples(joints)
    return bool(last) and abs(last[-1][1][joint] - START[joint]) >= by


def at_rest(joints, since):
    """Whether the arm stood still over the samples of the last 0.3 s, all after `since`."""
    last = [s for s in samples(joints) if s[0] > since]
    return len(last) > 2 and last[-1][0] - last[0][0] > 0.3 and \
        all(s[1] == last[-1][1] for s in last if s[0] > last[-1][0] - 0.3)


STALLS = [0.5, 3.0]


@pytest.mark.parametrize("stall", STALLS, ids=["%gs" % s for s in STALLS])
def test_stalled_loop_ends_the_goal_and_no_joint_jumps(master, run, stall):
    load_descriptions(master)
    load_controllers(master)
    hardware = start_hardware(master, run)
    joints = arm_joints(master)
    # panda_joint4 1.0 rad in 1.6 s: 0.94 rad/s at the middle, where the stall comes.
    client = run([ROS_PYTHON, CLIENT, "panda_joint4", "1.0", "1.6"])
    wait_until(lambda: moved(joints, 3, 0.3), 60, "panda_joint4 moving")
    os.kill(hardware.proc.pid, signal.SIGSTOP)
    stopped = time.monotonic()
    time.sleep(stall)  # the stall itself, not a wait for anything
    os.kill(hardware.proc.pid, signal.SIGCONT)
    assert client.wait_exit(60) == 0, client.output()
    # The controller's goal ends at the stall, nobody cancelled it.
    assert client_lines(client)["result"][0] == str(PREEMPTED), client.output()
    errors = [r for r in hardware.records() if r.level == "ERROR"]
    assert len(errors) == 1 and STALL_RE.match(errors[0].text), hardware.output()
    seconds, periods = float(STALL_RE.match(errors[0].text).group(1)), int(STALL_RE.match(errors[0].text).group(2))
    assert seconds >= stall and periods == pytest.approx(seconds * RATE, abs=1)

    wait_until(lambda: at_rest(joints, stopped), 30, "the arm at rest after the stall")
    # No joint moved more between two samples than its limit allows for the
    # cycles between them: a sample's worth at most, and one cycle of at most
    # ~stall_periods periods.
    steps = samples(joints)
    bound = 1.0 / STATE_RATE + STALL_PERIODS / RATE
    for (_, before), (_, after) in zip(steps, steps[1:]):
        for name, limit, a, b in zip(ARM, VELOCITY_LIMITS, before, after):
            assert abs(b - a) <= limit * bound, "%s stepped %.4f rad between two samples" % (name, b - a)
    # Held where it stood, well short of the trajectory's end.
    assert samples(joints)[-1][1][3] < START[3] + 1.0 - PATH_TOLERANCE


def test_non_finite_command_holds_every_joint_until_the_fault_is_reset(master, run):
    load_descriptions(master)
    load_controllers(master)
    hardware = start_hardware(master, run)
    joints = arm_joints(master)
    # Slow enough that the faulty command (from rostopic, a Python process that
    # takes seconds to start on busy cores) finds the joint far from its goal.
    run([ROS_PYTHON, CLIENT, "panda_joint4", "1.0", "8.0"])
    wait_until(lambda: moved(joints, 3, 0.2), 60, "panda_joint4 moving")
    # The rest of the command moves every joint by 0.3 rad in 1 s: none may follow it.
    target = [float("nan")] + [START[i] + (0.3 if i != 3 else 0.6) for i in range(1, 7)]
    point = {"positions": target, "time_from_start": {"secs": 1, "nsecs": 0}}
    published = run(["rostopic", "pub", "-1", "/panda_arm_controller/command", "trajectory_msgs/JointTrajectory",
                     yaml.safe_dump({"joint_names": ARM, "points": [point]}, default_flow_style=True)])
    hardware.wait_for(lambda rs: any(r.text == NAN_FAULT for r in rs), timeout=60, what="the fault's Error line")
    assert published.wait_exit(60) == 0, published.output()
    faulted = time.monotonic()
    wait_until(lambda: at_rest(joints, faulted), 30, "the arm at rest after the fault")
    held = samples(joints)[-1][1]
    # Every joint but the moving one stood exactly where it was; that one braked to rest short of its goal.
    assert [q for i, q in enumerate(held) if i != 3] == pytest.approx([q for i, q in enumerate(START) if i != 3],
                                                                      abs=1e-12)
    assert START[3] + 0.2 <= held[3] < START[3] + 1.0 - PATH_TOLERANCE

    # Latched: a goal the controller takes is not followed, so it violates the path tolerance.
    latched = run([ROS_PYTHON, CLIENT, "panda_joint2", "0.5", "1.0"])
    assert latched.wait_exit(60) == 0, latched.output()
    assert client_lines(latched)["result"] == [str(ABORTED), str(PATH_TOLERANCE_VIOLATED)], latched.output()
    assert samples(joints)[-1][1] == held
    assert [r for r in hardware.records() if r.level == "ERROR"] == [("ERROR", "ros.cellwork", NAN_FAULT)]

    reset = run(["rosservice", "call", "/cell_hardware/reset_fault"])
    assert reset.wait_exit(60) == 0, reset.output()
    assert yaml.safe_load(reset.output()) == {
        "success": True, "message": "fault reset: the controllers are reset and the arm follows its commands"}
    assert hardware.records()[-1] == (
        "INFO", "ros.cellwork", "The arm's fault is reset (~reset_fault): it follows its commands from where it stands")
    # From where it stands: the next goal moves the arm again.
    after = run([ROS_PYTHON, CLIENT, "panda_joint2", "0.5", "1.0"])
    assert after.wait_exit(60) == 0, after.output()
    assert client_lines(after)["result"] == [str(SUCCEEDED), "0"], after.output()
    wait_until(lambda: samples(joints)[-1][1][1] == pytest.approx(held[1] + 0.5, abs=1e-9), 10,
               "panda_joint2 at the goal's end")


# (case, when cell_hardware is killed: at rest after the motion, or while it
# moves; how far the restarted arm may be from where the killed one stood).
# Moving, the positions kept are at most a write (20 ms) old, and the master's
# answer: panda_joint4 at 0.75 rad/s at most, 0.1 s of it.
RESTARTS = [("at-rest", True, 1e-12), ("moving", False, 0.75 * 0.1)]


@pytest.mark.parametrize("at_rest_kill,tolerance", [c[1:] for c in RESTARTS], ids=[c[0] for c in RESTARTS])
def test_restarted_node_starts_where_the_arm_stood(master, run, at_rest_kill, tolerance):
    load_descriptions(master)
    load_controllers(master)
    hardware = start_hardware(master, run)
    joints = arm_joints(master)
    client = run([ROS_PYTHON, CLIENT, "panda_joint4", "1.0", "2.0"])
    if at_rest_kill:
        assert client.wait_exit(60) == 0, client.output()
        wait_until(lambda: samples(joints)[-1][1][3] == pytest.approx(START[3] + 1.0, abs=1e-9), 10,
                   "panda_joint4 at the goal's end")
    else:
        wait_until(lambda: moved(joints, 3, 0.3), 60, "panda_joint4 moving")
    hardware.proc.send_signal(signal.SIGKILL)
    killed = time.monotonic()
    hardware.wait_exit(10)
    stood = [s for s in samples(joints) if s[0] < killed][-1][1]

    start_hardware(master, run, ready=RESUMED)
    wait_until(lambda: any(s[0] > killed for s in samples(joints)), 30, "the restarted node's joint states")
    first = [s for s in samples(joints) if s[0] > killed][0][1]
    for name, a, b in zip(ARM, stood, first):
        assert abs(a - b) <= tolerance, "%s restarted %.6f rad from where it stood" % (name, b - a)


def test_unusable_last_positions_are_ignored_with_a_warning(master, run):
    load_descriptions(master)
    set_param(master, "/cell_hardware/last_positions", {"panda_joint1": 0.1})
    hardware = run([binary("cell_hardware")])
    hardware.wait_for(lambda rs: any(r.text == READY for r in rs), timeout=60, what="cell_hardware running")
    assert hardware.records() == [
        ("WARN", "ros.cellwork",
         "~last_positions ignored, the arm starts at the named state 'start': it has no position of panda_joint2"),
        ("INFO", "ros.cellwork", READY)]


HAND = """
  <link name="panda_hand"/>
  <joint name="panda_hand_joint" type="fixed">
    <parent link="panda_link8"/><child link="panda_hand"/>
  </joint>
  <link name="panda_leftfinger"/>
  <link name="panda_rightfinger"/>
  <joint name="panda_finger_joint1" type="prismatic">
    <parent link="panda_hand"/><child link="panda_leftfinger"/>
    <origin xyz="0 0 0.0584"/><axis xyz="0 1 0"/>
    <limit effort="20" lower="0.0" upper="0.04" velocity="0.2"/>
  </joint>
  <joint name="panda_finger_joint2" type="prismatic">
    <parent link="panda_hand"/><child link="panda_rightfinger"/>
    <origin xyz="0 0 0.0584"/><axis xyz="0 -1 0"/>
    <limit effort="20" lower="0.0" upper="0.04" velocity="0.2"/>
    <mimic joint="panda_finger_joint1"/>
  </joint>
</robot>"""


def test_own_joints_and_start_from_parameters(master, run):
    """A description with a hand, no semantic description: the joints and their start from parameters."""
    with open(os.path.join(REPO, "urdf", "panda.urdf")) as f:
        set_param(master, "/robot_description", f.read().replace("</robot>", HAND))
    own = ["panda_joint2", "panda_joint4", "panda_finger_joint1"]
    start = {"panda_joint2": 0.3, "panda_joint4": -1.5, "panda_finger_joint1": 0.01}
    set_param(master, "/cell_hardware/joints", own)
    set_param(master, "/cell_hardware/start_positions", start)
    load_controllers(master, {
        "joint_state_controller": CONTROLLERS["joint_state_controller"],
        "finger_controller": {"type": "position_controllers/JointPositionController", "joint": "panda_finger_joint1"},
    })
    start_hardware(master, run, ready="3 joints at ~start_positions, controller manager at 500 Hz",
                   controllers=("joint_state_controller", "finger_controller"))
    joints = arm_joints(master, own)
    wait_until(lambda: samples(joints), 30, "a joint state")
    assert samples(joints)[0][1] == [start[name] for name in own]
    # The finger under its position controller, within its limits: its command beyond them holds it at 0.04.
    command = run(["rostopic", "pub", "-1", "/finger_controller/command", "std_msgs/Float64", "data: 0.05"])
    assert command.wait_exit(60) == 0, command.output()
    wait_until(lambda: samples(joints)[-1][1] == [0.3, -1.5, 0.04], 30,
               "the finger at its upper limit; at %r" % (samples(joints)[-1][1],))


def test_node_ends_on_a_signal_while_the_master_is_gone(master, run):
    """The positions it keeps wait for no master: killed while the arm moves, the node still ends in order."""
    load_descriptions(master)
    load_controllers(master)
    hardware = start_hardware(master, run)
    joints = arm_joints(master)
    run([ROS_PYTHON, CLIENT, "panda_joint4", "1.0", "4.0"])
    wait_until(lambda: moved(joints, 3, 0.1), 60, "panda_joint4 moving")
    master.kill()
    hardware.proc.send_signal(signal.SIGINT)
    # Its documented bound: a write waits 0.5 s at most, the last one too.
    assert hardware.wait_exit(10) == 0, hardware.output()
    assert " control cycles, " in hardware.records()[-1].text
