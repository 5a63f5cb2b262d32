// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_PLANNING_INTERFACE_MOVEIT_API_H
#define CELLWORK_PLANNING_INTERFACE_MOVEIT_API_H

// The planning interface the motion programs use: MoveIt's own when the build
// found it, otherwise the client of the simulated cell with the same shape.
#ifdef CELLWORK_WITH_MOVEIT
#include <moveit/move_group_interface/move_group_interface.h>
#include <moveit/planning_scene_interface/planning_scene_interface.h>
#include <moveit_msgs/MoveItErrorCodes.h>
// Later MoveIt 1.1 releases moved MoveItErrorCode to moveit::core and
// deprecated its planning_interface name, which is all that MoveIt 1.0 has.
// The header of the moved class tells which MoveIt this is.
#if defined(__has_include)
#if __has_include(<moveit/utils/moveit_error_code.h>)
#include <moveit/utils/moveit_error_code.h>
#define CELLWORK_MOVEIT_CORE_ERROR_CODE
#endif
#endif
#else
#include "planning_interface/move_group_interface.h"
#include "planning_interface/move_it_error_code.h"
#include "planning_interface/planning_scene_interface.h"
#endif

namespace cellwork
{
// What plan() and move() return, under one name on every interface.
#ifdef CELLWORK_MOVEIT_CORE_ERROR_CODE
using MoveItErrorCode = moveit::core::MoveItErrorCode;
#else
using MoveItErrorCode = moveit::planning_interface::MoveItErrorCode;
#endif
}  // namespace cellwork

#endif
