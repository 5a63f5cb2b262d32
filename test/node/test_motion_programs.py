"""pose_mover and cell_audit on the simulated cell, end to end."""
import os
import time

import pytest

from harness import REPO, binary, index_of
from simcell import CLIENT_LOGGER, FIXED_GOAL, distance, launch_cell, probe, stop_cell

PLAN_OK = "Visualizing plan "
PLAN_FAILED = "Visualizing plan FAILED"
MOVED = " THE ROBOT HAS MOVED TO POSITION AS INTENDED "
NOT_MOVED = "THE ROBOT HAS NOT MOVED TO THE POSITION AS INTENDED"
PASS_JOINTS = " TEST CASE SUCCESSFUL. ROBOT FPE HAS 7 JOINTS "
PASS_OBJECTS = " TEST CASE SUCCESSFUL. WORLD CONTAINS TWO OBJECTS "
POSITIVE = " ROBOT MOVED TO INTENDED POSITION. x/y deviations are "
NEGATIVE = "ROBOT DID NOT MOVE TO INTENDED POSITION. x/y deviations are "


def deviations(text, head):
    dev_x, dev_y = text[len(head):].split("/")
    return float(dev_x), float(dev_y)


def test_pose_mover_moves_the_arm_to_the_goal(cell, run):
    master = cell()
    node = run([binary("pose_mover")])
    assert node.wait_exit(120) == 0
    assert node.records() == [("INFO", "ros.cellwork", PLAN_OK), ("INFO", "ros.cellwork", MOVED)]
    flange = probe(master, "tf").pose("tf", "panda_link8")
    assert distance(flange[:3], FIXED_GOAL[:3]) < 1e-4


def test_cell_audit_checks_moves_and_verifies(cell, run):
    cell()
    node = run([binary("cell_audit")])
    assert node.wait_exit(120) == 0
    records = node.records()
    assert [r.text for r in records[:4]] == ["WELCOME TO TEST NODE ", PASS_JOINTS, PASS_OBJECTS, PLAN_OK]
    assert all(r.level == "INFO" for r in records[:4])
    verdicts = [r for r in records if r.text.startswith((POSITIVE, NEGATIVE))]
    assert len(verdicts) == 1 and verdicts[0].level == "INFO" and verdicts[0] == records[-1]
    dev_x, dev_y = deviations(verdicts[0].text, POSITIVE)
    assert dev_x <= 0.001 and dev_y <= 0.001
    # The only other lines are lookups that failed before the listener filled its buffer.
    assert all(r.level == "WARN" for r in records[4:-1])


def test_unreachable_goal_pose_mover_reports_it_and_exits_zero(cell, run):
    cell("unreachable:=true")
    node = run([binary("pose_mover")])
    assert node.wait_exit(120) == 0
    assert node.records() == [("INFO", "ros.cellwork", PLAN_FAILED), ("INFO", "ros.cellwork", NOT_MOVED)]


def test_unreachable_goal_cell_audit_keeps_reporting_errors(cell, run):
    cell("unreachable:=true")
    node = run([binary("cell_audit")])
    records = node.wait_for(
        lambda rs: sum(1 for r in rs if r.text.startswith(NEGATIVE)) >= 10, timeout=120,
        what="ten negative verdicts")
    index_of(records, PLAN_FAILED)
    negative = [r for r in records if r.text.startswith(NEGATIVE)]
    assert all(r.level == "ERROR" for r in negative)
    assert not any(r.text.startswith(POSITIVE) for r in records)
    # The arm stays at the start pose, far from the goal's x and y.
    dev_x, dev_y = deviations(negative[-1].text, NEGATIVE)
    assert dev_x > 0.05 or dev_y > 0.05
    assert node.interrupt() == 0
    assert not any(r.text.startswith(POSITIVE) for r in node.records())


def test_cell_audit_waits_for_a_cell_started_after_it(master, run):
    node = run([binary("cell_audit")])
    node.wait_for(lambda rs: any(r.text.startswith("Waiting for") for r in node.records(CLIENT_LOGGER)),
                  what="the client waiting for the server")
    cell_node = launch_cell(master)
    try:
        assert node.wait_exit(120) == 0
        assert node.records()[-1].text.startswith(POSITIVE)
    finally:
        stop_cell(cell_node)


def ends_promptly(node):
    started = time.monotonic()
    status = node.interrupt(timeout=10)
    return status, time.monotonic() - started


@pytest.mark.parametrize("program", ["pose_mover", "cell_audit"])
def test_interrupt_while_waiting_for_the_server(master, run, program):
    node = run([binary(program)])
    node.wait_for(lambda rs: any(r.text.startswith("Waiting for") for r in node.records(CLIENT_LOGGER)),
                  what="the client waiting for the server")
    status, took = ends_promptly(node)
    assert status == 0
    assert took < 1.0, "took %.2f s" % took


# (program, phase, the record after which SIGINT is sent)
PHASES = [
    ("pose_mover", "pause", lambda node: any(r.text.startswith("Connected") for r in node.records(CLIENT_LOGGER))),
    ("cell_audit", "pause", lambda node: any(r.text.startswith("Connected") for r in node.records(CLIENT_LOGGER))),
    ("pose_mover", "motion", lambda node: any(r.text == PLAN_OK for r in node.records())),
    ("cell_audit", "motion", lambda node: any(r.text == PLAN_OK for r in node.records())),
]


@pytest.mark.parametrize("program,phase,reached", PHASES, ids=["%s-%s" % p[:2] for p in PHASES])
def test_interrupt_in_each_phase_ends_within_a_second(cell, run, program, phase, reached):
    cell()
    node = run([binary(program)])
    node.wait_for(lambda rs: reached(node), timeout=60, what="the %s phase" % phase)
    status, took = ends_promptly(node)
    assert status == 0
    assert took < 1.0, "took %.2f s" % took


def test_interrupt_while_verifying(cell, run):
    cell("unreachable:=true")
    node = run([binary("cell_audit")])
    node.wait_for(lambda rs: any(r.text.startswith(NEGATIVE) for r in rs), timeout=120, what="a negative verdict")
    status, took = ends_promptly(node)
    assert status == 0
    assert took < 1.0, "took %.2f s" % took


@pytest.mark.parametrize("program", ["pose_mover", "cell_audit"])
def test_planning_interface_error_ends_with_status_one(cell, run, tmp_path, program):
    # A cell whose planning group is not the programs' "panda_arm": the interface throws.
    config = open(os.path.join(REPO, "config", "panda_arm.yaml")).read()
    other = tmp_path / "other_group.yaml"
    other.write_text(config.replace("name: panda_arm", "name: panda_other"))
    cell("config:=%s" % other)
    node = run([binary(program)])
    assert node.wait_exit(120) == 1
    last = node.records()[-1]
    assert last == ("ERROR", "ros.cellwork", "Motion command failed: Group 'panda_arm' was not found.")
    assert not any(r.text.startswith(("Visualizing plan", MOVED, NOT_MOVED)) for r in node.records())
