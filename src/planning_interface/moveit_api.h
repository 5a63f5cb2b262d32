#ifndef CELLWORK_PLANNING_INTERFACE_MOVEIT_API_H
#define CELLWORK_PLANNING_INTERFACE_MOVEIT_API_H

// The planning interface the motion programs use: MoveIt's own when the build
// found it, otherwise the client of the simulated cell with the same shape.
#ifdef CELLWORK_WITH_MOVEIT
#include <moveit/move_group_interface/move_group_interface.h>
#include <moveit/planning_scene_interface/planning_scene_interface.h>
#include <moveit_msgs/MoveItErrorCodes.h>
#else
#include "planning_interface/move_group_interface.h"
#include "planning_interface/move_it_error_code.h"
#include "planning_interface/planning_scene_interface.h"
#endif

#endif
