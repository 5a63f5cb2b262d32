// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// The world-model integrity checks, with the log records captured through a
// rosconsole appender.
#include <gtest/gtest.h>

#include <ros/console.h>

#include <string>
#include <utility>
#include <vector>

#include "datalink/checkworld.h"
#include "datalink/scenario.h"

namespace
{
using Level = ros::console::Level;
using Record = std::pair<Level, std::string>;
using Records = std::vector<Record>;

// Calls checkworld on complete, emptied and deliberately broken worlds and compares the whole list
// of log records with an expected list, so a missing, extra or reordered line fails. The path of a
// record runs from rosconsole into the Capture that main registers, and checked() reads it back
// through g_capture. Expected lists are put together from the record constants and the two count
// helpers. Tests that break something do so in a newly built cell.
const Level kInfo = ros::console::levels::Info;
const Level kError = ros::console::levels::Error;

const Record kJointsPass = { kInfo, " TEST CASE SUCCESSFUL. ROBOT FPE HAS 7 JOINTS " };
const Record kObjectsPass = { kInfo, " TEST CASE SUCCESSFUL. WORLD CONTAINS TWO OBJECTS " };
const Record kHand = { kError, "ERROR IN HAND POINTER IN ROBOT FPE CLASS AGGREGATION RELATION" };
const Record kHumans = { kError, "ERROR IN POINTER WORLD HUMANSPACE AGGREGATION" };
const Record kRobot = { kError, "ERROR IN ROBOT CLASS AGGREGATION" };
// The text names no index: two bad slots give two equal records, so a list shows how many slots
// failed but not which.
const Record kSlot = { kError, "ERROR IN ABSTRACT OBJECT CLASS AGGREGATION RELATION" };

Record jointsFail(const std::string& count)
{
  return { kError, " TEST CASE FAILED. ROBOT FPE HAS WRONG NUMBER OF JOINTS = " + count };
}

Record objectsFail(const std::string& count)
{
  return { kError, " TEST CASE FAILED. WORLD HAS WRONG NUMBER OF OBJECTS = " + count };
}

class Capture : public ros::console::LogAppender
{
public:
  void log(Level level, const char* str, const char*, const char*, int) override
  {
    // Copies the text into a std::string, so the record does not depend on the caller's buffer
    // after log returns.
    records.emplace_back(level, str);
  }

  Records records;
};

// Not owning: it points at main's local Capture and is set only around RUN_ALL_TESTS. checked()
// dereferences it without a test for null.
Capture* g_capture = nullptr;

// Records written by one call of checkworld.
Records checked(const world& w, const robotfpe& fpe, unsigned int jointcount, bool countobjects)
{
  // Drops whatever building the cell or an earlier call logged, so the result covers this call
  // alone.
  g_capture->records.clear();
  checkworld(w, fpe, jointcount, countobjects);
  return g_capture->records;
}

// layout_probe's split layout: a provisioned world and a stand-alone robot FPE.
struct SplitCell
{
  // The joints must exist before they can be named, and o9 has its parts before finishsplitcell
  // receives it. The joints go into o7, which is not passed on, so tests give checkworld the joint
  // count as a number.
  SplitCell()
  {
    o9.provision();
    addlinkjoints(o7);
    namelinkjoints(o7);
    finishsplitcell(o8, o9);
  }

  robot o7;
  robotfpe o8;
  world o9;
};
}  // namespace

TEST(CheckWorld, ReferenceScenariosOfBothCallers)
{
  world world1;
  robotfpe* robot1 = nullptr;
  obstacle* obstacle1 = nullptr;
  graspobject* graspobject1 = nullptr;
  buildauditcell(world1, robot1, obstacle1, graspobject1);
  EXPECT_EQ(checked(world1, *robot1, robot1->jo.size(), true), Records({ kJointsPass, kObjectsPass }));

  SplitCell cell;
  // The second call must log the same line again, which a log-once statement would not do.
  for (int call = 0; call < 2; ++call)
    EXPECT_EQ(checked(cell.o9, cell.o8, 7, false), Records({ kJointsPass })) << "call " << call;
}

TEST(CheckWorld, WrongJointCountIsAnErrorWithTheCount)
{
  SplitCell cell;
  // 6 and 8 sit on either side of the accepted 7; with 70 the message must end in "= 70", the
  // whole number.
  for (unsigned int count : { 6u, 8u, 0u, 70u })
    EXPECT_EQ(checked(cell.o9, cell.o8, count, false), Records({ jointsFail(std::to_string(count)) }))
        << "jointcount " << count;
}

TEST(CheckWorld, ObjectCountAndSlots)
{
  struct Case
  {
    std::vector<abstractobject*> objects;
    bool countobjects;
    Records expected;
  };
  abstractobject a;
  abstractobject b;
  const std::vector<Case> cases = {
    { { &a, &b }, true, { kJointsPass, kObjectsPass } },
    // Only entries 0 and 1 are slots: a null third entry is not looked at.
    { { &a, &b, nullptr }, true, { kJointsPass, objectsFail("3") } },
    // Slots the list does not have are reported like null slots.
    { { &a }, true, { kJointsPass, objectsFail("1"), kSlot } },
    { {}, true, { kJointsPass, objectsFail("0"), kSlot, kSlot } },
    { { nullptr, nullptr }, true, { kJointsPass, kObjectsPass, kSlot, kSlot } },
    { { nullptr, &b }, true, { kJointsPass, kObjectsPass, kSlot } },
    { { &a, nullptr }, true, { kJointsPass, kObjectsPass, kSlot } },
    // Without the count check the slots are still checked.
    { { &a, &b, &a }, false, { kJointsPass } },
    { {}, false, { kJointsPass, kSlot, kSlot } },
    { { nullptr, &b }, false, { kJointsPass, kSlot } },
  };
  for (size_t i = 0; i < cases.size(); ++i)
  {
    SplitCell cell;
    // Replaces the two provisioned entries. With { &a }, for example, the count line reports 1 and
    // the absent second slot adds one kSlot.
    cell.o9.objects = cases[i].objects;
    EXPECT_EQ(checked(cell.o9, cell.o8, 7, cases[i].countobjects), cases[i].expected) << "case " << i;
  }
}

TEST(CheckWorld, EachMissingLinkHasItsOwnLine)
{
  struct Case
  {
    void (*breaklink)(SplitCell&);
    Record expected;
  };
  const std::vector<Case> cases = {
    { [](SplitCell& c) { c.o8.h = nullptr; }, kHand },
    { [](SplitCell& c) { c.o9.humans = nullptr; }, kHumans },
    { [](SplitCell& c) { c.o9.c = nullptr; }, kRobot },
  };
  for (const Case& each : cases)
  {
    SplitCell cell;
    each.breaklink(cell);
    // Both pass lines are still expected before the error: a missing link neither stops the checks
    // nor changes the counts.
    EXPECT_EQ(checked(cell.o9, cell.o8, 7, true), Records({ kJointsPass, kObjectsPass, each.expected }));
  }
}

TEST(CheckWorld, AllLinksMissingAreReportedInStepOrder)
{
  world empty;
  // Two null entries satisfy the count of two yet fail as slots, hence kObjectsPass together with
  // two kSlot records.
  empty.objects = { nullptr, nullptr };
  robotfpe fpe;
  fpe.h = nullptr;
  EXPECT_EQ(checked(empty, fpe, 5, true),
            Records({ jointsFail("5"), kObjectsPass, kHand, kHumans, kRobot, kSlot, kSlot }));

  world bare;
  EXPECT_EQ(checked(bare, fpe, 0, true),
            Records({ jointsFail("0"), objectsFail("0"), kHand, kHumans, kRobot, kSlot, kSlot }));
}

TEST(CheckWorld, LinesGoToThePackageLogger)
{
  // With the package logger at Error, only the error lines remain.
  SplitCell cell;
  cell.o9.c = nullptr;
  ASSERT_TRUE(ros::console::set_logger_level("ros.cellwork", ros::console::levels::Error));
  ros::console::notifyLoggerLevelsChanged();
  const Records records = checked(cell.o9, cell.o8, 7, true);
  // The level holds for the whole process, so it goes back to Info at once; later tests would
  // otherwise lose their pass lines.
  ros::console::set_logger_level("ros.cellwork", ros::console::levels::Info);
  ros::console::notifyLoggerLevelsChanged();
  EXPECT_EQ(records, Records({ kRobot }));
}

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  ros::console::initialize();
  ros::console::set_logger_level("ros.cellwork", ros::console::levels::Info);
  ros::console::notifyLoggerLevelsChanged();
  Capture capture;
  g_capture = &capture;
  ros::console::register_appender(&capture);
  const int status = RUN_ALL_TESTS();
  // The capture lives on main's stack, so rosconsole must let go of it before main returns.
  ros::console::deregister_appender(&capture);
  g_capture = nullptr;
  return status;
}
