# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Writes the semantic description of the package's Panda model for MoveIt
(config/moveit/panda.srdf) from urdf/panda.urdf: the group panda_arm, its
end-effector link, the cell's start pose as the named state "start", and the
link pairs whose collision checks are disabled, computed on this model with
MoveIt's own collision checker: pairs joined by a joint (adjacent), pairs that
touch in no sampled state (never) and pairs that touch in every one (always).

Needs MoveIt's Python bindings (source MoveIt's setup.bash first). Sampling is
random: a pair that touched in a handful of states may come and go between
runs; rerun with more samples to settle it.
Usage: /usr/bin/python3 scripts/write_srdf.py [--samples N] [--output FILE]
"""
import argparse
import math
import os
import sys
import tempfile
import xml.etree.ElementTree as ET

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
URDF = os.path.join(REPO, "urdf", "panda.urdf")
OUTPUT = os.path.join(REPO, "config", "moveit", "panda.srdf")

GROUP = "panda_arm"
BASE, TIP = "panda_link0", "panda_link8"
# The simulated cell's start pose (config/panda_arm.yaml): 0, -pi/4, 0, -3pi/4, 0, pi/2, pi/4.
START = [0.0, -math.pi / 4, 0.0, -3 * math.pi / 4, 0.0, math.pi / 2, math.pi / 4]


def group_srdf(robot):
    return ('<?xml version="1.0"?>\n<robot name="%s">\n  <group name="%s">\n'
            '    <chain base_link="%s" tip_link="%s"/>\n  </group>\n</robot>\n' % (robot, GROUP, BASE, TIP))


def adjacent_pairs(urdf_root, with_geometry):
    """Links joined by a joint; a link without collision geometry passes its parent on to its children."""
    parent_of = {j.find("child").get("link"): j.find("parent").get("link") for j in urdf_root.iter("joint")}
    pairs = set()
    for child, parent in parent_of.items():
        while parent is not None and parent not in with_geometry:
            parent = parent_of.get(parent)
        if child in with_geometry and parent is not None:
            pairs.add(tuple(sorted((parent, child))))
    return pairs


def touching(scene, request, result, state, acm):
    result.clear()
    scene.checkSelfCollision(request, result, state, acm)
    return {tuple(sorted(pair)) for pair in result.contacts}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=20000, help="random states checked (default 20000)")
    parser.add_argument("--output", default=OUTPUT, help="file to write (default config/moveit/panda.srdf)")
    args = parser.parse_args()
    try:
        from moveit.core import collision_detection, load_robot_model, planning_scene
    except ImportError as e:
        sys.exit("write_srdf: MoveIt's Python bindings are missing (%s): source MoveIt's setup.bash" % e)

    urdf_root = ET.parse(URDF).getroot()
    robot = urdf_root.get("name")
    with_geometry = {l.get("name") for l in urdf_root.iter("link") if l.find("collision") is not None}
    with tempfile.NamedTemporaryFile("w", suffix=".srdf") as srdf:
        srdf.write(group_srdf(robot))
        srdf.flush()
        model = load_robot_model(URDF, srdf.name)
    scene = planning_scene.PlanningScene(model)
    # The bindings hand out a copy of the scene's state: it is passed to each check.
    state = scene.getCurrentStateNonConst()
    acm = scene.getAllowedCollisionMatrix()
    request = collision_detection.CollisionRequest()
    request.contacts = True
    request.max_contacts = 1000
    request.max_contacts_per_pair = 1
    result = collision_detection.CollisionResult()

    links = sorted(with_geometry)
    all_pairs = {(a, b) for a in links for b in links if a < b}
    adjacent = adjacent_pairs(urdf_root, with_geometry)
    counts = dict.fromkeys(all_pairs, 0)
    for _ in range(args.samples):
        state.setToRandomPositions()
        state.update()
        for pair in touching(scene, request, result, state, acm):
            counts[pair] += 1
    state.setJointGroupPositions(GROUP, START)
    state.update()
    at_start = touching(scene, request, result, state, acm) - adjacent

    disabled = {pair: "Adjacent" for pair in adjacent}
    for pair, count in counts.items():
        if pair in disabled:
            continue
        if count == 0:
            disabled[pair] = "Never"
        elif count == args.samples:
            disabled[pair] = "Always"
    clashing = sorted(at_start - set(disabled))
    if clashing:
        sys.exit("write_srdf: the start pose is in collision: %s" % ", ".join("%s-%s" % p for p in clashing))

    joints = [j.get("name") for j in urdf_root.iter("joint") if j.get("type") in ("revolute", "continuous", "prismatic")]
    lines = ['<?xml version="1.0"?>',
             "<!-- Written by scripts/write_srdf.py from urdf/panda.urdf (%d random states sampled). -->" % args.samples,
             '<robot name="%s">' % robot,
             '  <group name="%s">' % GROUP,
             '    <chain base_link="%s" tip_link="%s"/>' % (BASE, TIP),
             "  </group>",
             '  <group_state name="start" group="%s">' % GROUP]
    lines += ['    <joint name="%s" value="%r"/>' % (j, v) for j, v in zip(joints, START)]
    lines += ["  </group_state>",
              '  <group name="panda_flange">',
              '    <link name="%s"/>' % TIP,
              "  </group>",
              '  <end_effector name="panda_flange" parent_link="%s" group="panda_flange" parent_group="%s"/>'
              % (TIP, GROUP)]
    lines += ['  <disable_collisions link1="%s" link2="%s" reason="%s"/>' % (a, b, disabled[(a, b)])
              for a, b in sorted(disabled)]
    lines.append("</robot>")
    with open(args.output, "w") as out:
        out.write("\n".join(lines) + "\n")
    print("write_srdf: %s: %d of %d link pairs disabled (%s)" % (
        os.path.relpath(args.output, REPO), len(disabled), len(all_pairs),
        ", ".join("%d %s" % (list(disabled.values()).count(r), r.lower()) for r in ("Adjacent", "Never", "Always"))))


if __name__ == "__main__":
    main()
