#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Puts a box of 0.3 m around the motion programs' goal (0.4, -0.4, 0.9) into
move_group's planning scene, so that no collision-free pose reaches the goal.
Exits 0 once move_group has applied it.
"""
import sys

import rospy
from geometry_msgs.msg import Pose
from moveit_msgs.msg import CollisionObject, PlanningScene
from moveit_msgs.srv import ApplyPlanningScene
from shape_msgs.msg import SolidPrimitive


def main():
    rospy.init_node("cellwork_test_block", anonymous=True, disable_signals=True)
    rospy.wait_for_service("apply_planning_scene", timeout=60)
    box = SolidPrimitive(type=SolidPrimitive.BOX, dimensions=[0.3, 0.3, 0.3])
    pose = Pose()
    pose.position.x, pose.position.y, pose.position.z = 0.4, -0.4, 0.9
    pose.orientation.w = 1.0
    block = CollisionObject(id="cellwork_test_block", operation=CollisionObject.ADD,
                            primitives=[box], primitive_poses=[pose])
    block.header.frame_id = "world"
    scene = PlanningScene(is_diff=True)
    scene.world.collision_objects.append(block)
    applied = rospy.ServiceProxy("apply_planning_scene", ApplyPlanningScene)(scene)
    return 0 if applied.success else 1


if __name__ == "__main__":
    sys.exit(main())
