// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_PLANNING_INTERFACE_MOVEIT_API_H
#define CELLWORK_PLANNING_INTERFACE_MOVEIT_API_H

#include <memory>
#include <string>
#include <type_traits>

// The planning interface the motion programs use: MoveIt's own when the build
// found it, otherwise the client of the simulated cell with the same shape.
#ifdef CELLWORK_WITH_MOVEIT
#include <moveit/move_group_interface/move_group_interface.h>
#include <moveit/planning_scene_interface/planning_scene_interface.h>
#include <moveit_msgs/MoveItErrorCodes.h>
// MoveIt 1.0.9 moved MoveItErrorCode to moveit::core, in a header of its own,
// and kept the planning_interface name as an alias, which later 1.1 releases
// deprecate; before 1.0.9 the planning_interface name is all there is. That
// header tells which MoveIt this is.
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

namespace detail
{
template <typename Interface>
std::unique_ptr<Interface> newPlanningSceneInterface(std::true_type /*takes_wait*/)
{
  return std::unique_ptr<Interface>(new Interface("", true));
}

template <typename Interface>
std::unique_ptr<Interface> newPlanningSceneInterface(std::false_type /*takes_wait*/)
{
  return std::unique_ptr<Interface>(new Interface(""));
}
}  // namespace detail

// The planning scene interface of the default namespace, waiting for its
// services where the interface can (its `wait` parameter came with MoveIt
// 1.0.3; before it, it takes only the namespace and never waits). Chosen by the
// constructor the headers declare, so every release gets the form it has.
inline std::unique_ptr<moveit::planning_interface::PlanningSceneInterface> makePlanningSceneInterface()
{
  using Interface = moveit::planning_interface::PlanningSceneInterface;
  return detail::newPlanningSceneInterface<Interface>(std::is_constructible<Interface, std::string, bool>());
}
}  // namespace cellwork

#endif
