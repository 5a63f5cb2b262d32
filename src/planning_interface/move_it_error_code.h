// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_PLANNING_INTERFACE_MOVE_IT_ERROR_CODE_H
#define CELLWORK_PLANNING_INTERFACE_MOVE_IT_ERROR_CODE_H

#include <cellwork/MoveItErrorCodes.h>

// The error-code constants under the name MoveIt's programs use.
namespace moveit_msgs
{
using MoveItErrorCodes = cellwork::MoveItErrorCodes;
}

namespace moveit
{
namespace planning_interface
{
class MoveItErrorCode : public moveit_msgs::MoveItErrorCodes
{
public:
  MoveItErrorCode() { val = 0; }
  // Implicit, so that codes and plain values compare and convert freely.
  MoveItErrorCode(int code) { val = code; }
  MoveItErrorCode(const moveit_msgs::MoveItErrorCodes& code) { val = code.val; }

  explicit operator bool() const { return val == moveit_msgs::MoveItErrorCodes::SUCCESS; }
  bool operator==(const int code) const { return val == code; }
  bool operator!=(const int code) const { return val != code; }
};

}  // namespace planning_interface
}  // namespace moveit

#endif
