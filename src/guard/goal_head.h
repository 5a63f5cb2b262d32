// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_GUARD_GOAL_HEAD_H
#define CELLWORK_GUARD_GOAL_HEAD_H

#include <actionlib_msgs/GoalID.h>
#include <ros/message_traits.h>
#include <ros/serialization.h>
#include <std_msgs/Header.h>

namespace cellwork
{
namespace guard
{
// The head that every actionlib goal message starts with (Header, GoalID),
// read from a goal of any action: the guard subscribes to move_group's and the
// controllers' goal topics without their message types (control_msgs and
// moveit_msgs are not on every build), as any type ("*"), like topic_tools'
// ShapeShifter. The goal itself is skipped.
struct GoalHead
{
  std_msgs::Header header;
  actionlib_msgs::GoalID goal_id;
};
}  // namespace guard
}  // namespace cellwork

namespace ros
{
namespace message_traits
{
template <>
struct MD5Sum<cellwork::guard::GoalHead>
{
  static const char* value()
  {
    return "*";
  }
  static const char* value(const cellwork::guard::GoalHead&)
  {
    return value();
  }
};
template <>
struct DataType<cellwork::guard::GoalHead>
{
  static const char* value()
  {
    return "*";
  }
  static const char* value(const cellwork::guard::GoalHead&)
  {
    return value();
  }
};
template <>
struct Definition<cellwork::guard::GoalHead>
{
  static const char* value()
  {
    return "";
  }
  static const char* value(const cellwork::guard::GoalHead&)
  {
    return value();
  }
};
}  // namespace message_traits

namespace serialization
{
template <>
struct Serializer<cellwork::guard::GoalHead>
{
  template <typename Stream>
  inline static void read(Stream& stream, cellwork::guard::GoalHead& m)
  {
    stream.next(m.header);
    stream.next(m.goal_id);
  }
  template <typename Stream>
  inline static void write(Stream& stream, const cellwork::guard::GoalHead& m)
  {
    stream.next(m.header);
    stream.next(m.goal_id);
  }
  inline static uint32_t serializedLength(const cellwork::guard::GoalHead& m)
  {
    return serializationLength(m.header) + serializationLength(m.goal_id);
  }
};
}  // namespace serialization
}  // namespace ros

#endif
