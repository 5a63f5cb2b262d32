// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "datalink/checkworld.h"

#include <cstddef>

#include <ros/console.h>

namespace
{
const unsigned int kExpectedJoints = 7;
const std::size_t kExpectedObjects = 2;

// A slot that the object list does not have is reported as missing, like a
// null entry: the list is never read past its end, and a short list still
// shows in the log even when the object count is not checked.
bool slotmissing(const world& w, std::size_t slot)
{
  return slot >= w.objects.size() || w.objects[slot] == nullptr;
}
}  // namespace

void checkworld(const world& w, const robotfpe& fpe, unsigned int jointcount, bool countobjects)
{
  if (jointcount == kExpectedJoints)
    ROS_INFO(" TEST CASE SUCCESSFUL. ROBOT FPE HAS 7 JOINTS ");
  else
    ROS_ERROR(" TEST CASE FAILED. ROBOT FPE HAS WRONG NUMBER OF JOINTS = %u", jointcount);

  if (countobjects)
  {
    if (w.objects.size() == kExpectedObjects)
      ROS_INFO(" TEST CASE SUCCESSFUL. WORLD CONTAINS TWO OBJECTS ");
    else
      ROS_ERROR(" TEST CASE FAILED. WORLD HAS WRONG NUMBER OF OBJECTS = %zu", w.objects.size());
  }

  if (fpe.h == nullptr)
    ROS_ERROR("ERROR IN HAND POINTER IN ROBOT FPE CLASS AGGREGATION RELATION");
  if (w.humans == nullptr)
    ROS_ERROR("ERROR IN POINTER WORLD HUMANSPACE AGGREGATION");
  if (w.c == nullptr)
    ROS_ERROR("ERROR IN ROBOT CLASS AGGREGATION");
  for (std::size_t slot = 0; slot < kExpectedObjects; ++slot)
    if (slotmissing(w, slot))
      ROS_ERROR("ERROR IN ABSTRACT OBJECT CLASS AGGREGATION RELATION");
}
