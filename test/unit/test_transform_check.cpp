// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// The check that a looked-up transform is current and finite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/transform_check.h"

namespace
{
const double inf = std::numeric_limits<double>::infinity();
const double qnan = std::numeric_limits<double>::quiet_NaN();
const double flt_max = std::numeric_limits<float>::max();

geometry_msgs::TransformStamped transformAt(const ros::Time& stamp, std::vector<double> t = { 0.1, 0.2, 0.3 },
                                            std::vector<double> q = { 0.0, 0.0, 0.0, 1.0 })
{
  geometry_msgs::TransformStamped ts;
  ts.header.stamp = stamp;
  ts.transform.translation.x = t[0];
  ts.transform.translation.y = t[1];
  ts.transform.translation.z = t[2];
  ts.transform.rotation.x = q[0];
  ts.transform.rotation.y = q[1];
  ts.transform.rotation.z = q[2];
  ts.transform.rotation.w = q[3];
  return ts;
}

// The Warn line's text for a transform that cannot stand for the current pose; empty when it can.
std::string faultText(const geometry_msgs::TransformStamped& ts, const std::string& frame, const ros::Time& now,
                      double max_age = kMaxTransformAge)
{
  return checkTransform(ts, frame, now, max_age).text;
}
}  // namespace

TEST(TransformCheck, AgeAgainstTheLimit)
{
  const ros::Time now(1000, 0);
  struct Case
  {
    ros::Time stamp;
    std::string fault;  // empty: usable
  };
  const std::vector<Case> cases = {
    { now, "" },
    { ros::Time(999, 500000000), "" },
    { ros::Time(999, 0), "" },  // exactly at the limit
    { ros::Time(998, 999999999), "panda_link4 transform is 1.00 s old (limit 1 s)" },
    { ros::Time(985, 0), "panda_link4 transform is 15.00 s old (limit 1 s)" },
    { ros::Time(1000, 900000000), "" },  // slightly ahead: another host's clock
    { ros::Time(1001, 0), "" },
    { ros::Time(1001, 1), "panda_link4 transform is stamped 1.00 s ahead of ROS time (limit 1 s): the clock went "
                          "back, or the publisher's clock is ahead" },
    // A static chain: no stamp, no age.
    { ros::Time(), "" },
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(faultText(transformAt(cases[i].stamp), "panda_link4", now), cases[i].fault) << "case " << i;
}

// The reason and seconds that the health status shows beside the Warn line's text.
TEST(TransformCheck, VerdictNamesTheReason)
{
  const ros::Time now(1000, 0);
  struct Case
  {
    geometry_msgs::TransformStamped transform;
    std::string reason;
    double seconds;
  };
  const std::vector<Case> cases = {
    { transformAt(now), "", 0.0 },
    { transformAt(ros::Time()), "", 0.0 },
    { transformAt(ros::Time(997, 500000000)), "stale", 2.5 },
    { transformAt(ros::Time(1004, 0)), "ahead", 4.0 },
    // Not finite wins over the age, which is not looked at.
    { transformAt(ros::Time(900, 0), { 0.0, inf, 0.0 }), "not finite", 0.0 },
  };
  for (size_t i = 0; i < cases.size(); ++i)
  {
    const TransformVerdict verdict = checkTransform(cases[i].transform, "panda_link3", now);
    EXPECT_EQ(verdict.reason, cases[i].reason) << "case " << i;
    EXPECT_DOUBLE_EQ(verdict.seconds, cases[i].seconds) << "case " << i;
    EXPECT_EQ(verdict.text.empty(), cases[i].reason.empty()) << "case " << i;
  }
}

TEST(TransformCheck, FarApartTimesNeitherThrowNorWrap)
{
  // 136 years apart: beyond the range of ros::Duration.
  const ros::Time late(4294967295u, 0);
  const ros::Time early(1, 0);
  EXPECT_EQ(faultText(transformAt(early), "panda_link1", late),
            "panda_link1 transform is 4294967294.00 s old (limit 1 s)");
  EXPECT_EQ(faultText(transformAt(late), "panda_link1", early).substr(0, 60),
            "panda_link1 transform is stamped 4294967294.00 s ahead of RO");
  // ROS time 0, as under use_sim_time before the first /clock message.
  EXPECT_NE(faultText(transformAt(ros::Time(1700000000, 0)), "panda_link1", ros::Time()), "");
}

TEST(TransformCheck, LimitIsAParameter)
{
  const ros::Time now(1000, 0);
  EXPECT_EQ(faultText(transformAt(ros::Time(997, 0)), "panda_link1", now, 5.0), "");
  EXPECT_EQ(faultText(transformAt(ros::Time(997, 0)), "panda_link1", now, 2.5),
            "panda_link1 transform is 3.00 s old (limit 2.5 s)");
}

TEST(TransformCheck, EveryValueMustBeFiniteAsFloat)
{
  const ros::Time now(1000, 0);
  struct Case
  {
    std::vector<double> t, q;
    bool usable;
  };
  const std::vector<Case> cases = {
    { { 0.1, 0.2, 0.3 }, { 0.0, 0.0, 0.0, 1.0 }, true },
    { { -1e6, 0.0, 0.333 }, { 0.0, 0.0, 0.0, 1.0 }, true },
    { { flt_max, -flt_max, 0.0 }, { 0.0, 0.0, 0.0, 1.0 }, true },
    { { -inf, 0.0, 0.333 }, { 0.0, 0.0, 0.0, 1.0 }, false },
    { { 0.0, inf, 0.0 }, { 0.0, 0.0, 0.0, 1.0 }, false },
    { { 0.0, 0.0, qnan }, { 0.0, 0.0, 0.0, 1.0 }, false },
    // Finite as double, infinite once narrowed to float.
    { { 1e39, 0.0, 0.0 }, { 0.0, 0.0, 0.0, 1.0 }, false },
    { { 0.0, -1e39, 0.0 }, { 0.0, 0.0, 0.0, 1.0 }, false },
    { { 0.0, 0.0, std::nextafter(flt_max, inf) }, { 0.0, 0.0, 0.0, 1.0 }, false },
    { { 0.1, 0.2, 0.3 }, { qnan, 0.0, 0.0, 1.0 }, false },
    { { 0.1, 0.2, 0.3 }, { 0.0, inf, 0.0, 1.0 }, false },
    { { 0.1, 0.2, 0.3 }, { 0.0, 0.0, -inf, 1.0 }, false },
    { { 0.1, 0.2, 0.3 }, { 0.0, 0.0, 0.0, 1e39 }, false },
  };
  for (size_t i = 0; i < cases.size(); ++i)
  {
    const std::string fault = faultText(transformAt(now, cases[i].t, cases[i].q), "panda_link2", now);
    EXPECT_EQ(fault.empty(), cases[i].usable) << "case " << i << ": " << fault;
  }
  // Finiteness is checked before the age, and on static transforms too.
  EXPECT_EQ(faultText(transformAt(ros::Time(), { -inf, 0.0, 0.333 }), "panda_link2", now),
            "panda_link2 transform is not finite as float: translation (-inf, 0, 0.333), rotation (0, 0, 0, 1)");
  EXPECT_EQ(faultText(transformAt(ros::Time(1, 0), { qnan, qnan, qnan }), "panda_link2", now),
            "panda_link2 transform is not finite as float: translation (nan, nan, nan), rotation (0, 0, 0, 1)");
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
