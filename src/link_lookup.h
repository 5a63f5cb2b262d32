#ifndef CELLWORK_LINK_LOOKUP_H
#define CELLWORK_LINK_LOOKUP_H

#include <array>
#include <vector>

#include <geometry_msgs/TransformStamped.h>
#include <ros/ros.h>
#include <tf2/exceptions.h>
#include <tf2_ros/buffer.h>

#include "datalink/joint.h"
#include "datalink/scenario.h"

// One cycle's lookups of "world" from each link joint's frame at the latest
// time, link 1 first, into the slot of the same index. Returns how many
// returned: kLinkCount for a complete cycle. The first failure ends the cycle
// under the programs' common policy: its text at Warn, a 0.1 s pause, and the
// caller drops the cycle (skipping its rate sleep).
inline int lookuplinks(const tf2_ros::Buffer& tfBuffer, const std::vector<joint>& jo,
                       std::array<geometry_msgs::TransformStamped, kLinkCount>& transformStamped)
{
  int lookupcount = 0;
  try
  {
    for (int i = 0; i < kLinkCount; ++i)
    {
      transformStamped[i] = tfBuffer.lookupTransform("world", jo[i].name, ros::Time(0));
      ++lookupcount;
    }
  }
  catch (tf2::TransformException& ex)
  {
    ROS_WARN("%s", ex.what());
    ros::Duration(0.1).sleep();
  }
  return lookupcount;
}

#endif
