// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// The supervision's decisions against its invariants: generated sequences per
// platform row (supervision_sim.h), and the faults they found, by name.
#include <gtest/gtest.h>

#include "supervision_sim.h"

namespace cellwork
{
namespace supervision
{
namespace sim
{
namespace
{
class Generated : public ::testing::TestWithParam<Platform>
{
};

TEST_P(Generated, EverySequenceHoldsTheInvariants)
{
  // A third of the run's sequences per row; CELLWORK_SIM_SEQUENCES sets the row's count.
  const std::uint64_t count = sequenceCount(34000);
  const Summary sum = runMany(GetParam(), baseSeed(), count, threadCount());
  std::printf("%s: %llu sequences (%llu healthy) in %.2f s, %llu violations\n", platformName(GetParam()),
              static_cast<unsigned long long>(sum.sequences), static_cast<unsigned long long>(sum.healthy), sum.seconds,
              static_cast<unsigned long long>(sum.violations));
  EXPECT_EQ(sum.violations, 0u) << sum.first_failure;
}

INSTANTIATE_TEST_CASE_P(Rows, Generated,
                        ::testing::Values(Platform::stand_in, Platform::fake_controllers, Platform::chain),
                        [](const ::testing::TestParamInfo<Platform>& info) { return platformName(info.param); });

// Hand-written faults: the timing is fixed (baseline(): the goal leaves at
// 0.01 s, planning takes 0.5 s, the trajectory 2 s), the check is the one
// outcome the case must have, beside every invariant the runner checks.
struct Named
{
  const char* name;
  Platform platform;
  void (*edit)(Scenario& s);
  // Empty when the outcome is right, else what is wrong.
  std::string (*expect)(const Scenario& s, const Outcome& o);
};

std::string endsAs(const Outcome& o, Ending ending, StopOutcome outcome)
{
  if (o.ending == ending && o.outcome == outcome)
    return "";
  return std::string("ended ") + endingName(o.ending) + " with outcome " +
         (o.outcome == StopOutcome::server_ended ? "server_ended" :
          o.outcome == StopOutcome::unconfirmed ? "unconfirmed" : "none");
}

const Named kNamed[] = {
  { "forged controller ABORTED status and result mid-motion: cancels go on, confirmed once the controller stopped",
    Platform::chain,
    [](Scenario& s) {
      s.faults = kForgedController;
      s.forged_ctrl_at = 1.2;
      s.forged_ctrl_status = kAborted;
      s.forged_ctrl_parts = 3;
    },
    [](const Scenario&, const Outcome& o) {
      // move_group takes the forged result too: move() may return first.
      if (o.finished_at < o.arm_stopped_at)
        return std::string("confirmed before the real controller stopped the arm");
      if (o.ending != Ending::controller_failed && o.ending != Ending::returned_running)
        return std::string("ended ") + endingName(o.ending);
      return o.outcome == StopOutcome::server_ended ? std::string() : std::string("not confirmed");
    } },
  { "a forger that goes on sending the controller's ABORTED at 20 Hz: the program's cancels, not the controller's "
    "word, stop the arm within the stop's duration",
    Platform::chain,
    [](Scenario& s) {
      s.faults = kForgedController;
      s.forged_ctrl_at = 1.2;
      s.forged_ctrl_every = 0.05;
      s.forged_ctrl_status = kAborted;
      s.forged_ctrl_parts = 3;
    },
    [](const Scenario& s, const Outcome& o) {
      if (o.arm_stopped_at > s.forged_ctrl_at + s.stop_time + 0.3)
        return std::string("the arm moved until ") + std::to_string(o.arm_stopped_at - s.forged_ctrl_at) +
               " s after the forgery began";
      return o.outcome == StopOutcome::server_ended ? std::string() : std::string("not confirmed");
    } },
  { "forged server SUCCEEDED result while planning: no positive ending, the controller goal after it runs the motion",
    Platform::chain,
    [](Scenario& s) {
      s.faults = kForgedServer;
      s.plan_time = 2.0;
      s.forged_server_at = 0.5;
      s.forged_server_parts = 2;
    },
    [](const Scenario&, const Outcome& o) { return endsAs(o, Ending::returned_running, StopOutcome::server_ended); } },
  { "forged server SUCCEEDED status lists and result while planning: no positive ending", Platform::stand_in,
    [](Scenario& s) {
      s.faults = kForgedServer;
      s.plan_time = 2.0;
      s.forged_server_at = 0.5;
      s.forged_server_parts = 7;
    },
    [](const Scenario&, const Outcome& o) { return endsAs(o, Ending::returned_running, StopOutcome::server_ended); } },
  { "forged result before the program's own goal message: the goal is still supervised", Platform::fake_controllers,
    [](Scenario& s) {
      s.faults = kForgedServer;
      s.forged_server_at = s.send_at;
      s.forged_server_parts = 2;
    },
    [](const Scenario&, const Outcome& o) {
      return o.ending == Ending::returned ? std::string("a positive ending") : std::string();
    } },
  { "interrupt while the server holds the goal PREEMPTING: confirmed only once it is terminal", Platform::chain,
    [](Scenario& s) {
      s.plan_time = 4.0;
      s.interrupt = InterruptAt::planning;
      s.interrupt_at = 1.0;
    },
    [](const Scenario&, const Outcome& o) {
      if (o.server_ended_at < 0.0 || o.finished_at < o.server_ended_at)
        return std::string("confirmed while the server still held the goal");
      return endsAs(o, Ending::interrupted, StopOutcome::server_ended);
    } },
  { "a stop that takes 3 s: confirmed, not unconfirmed", Platform::chain,
    [](Scenario& s) {
      s.stop_time = 3.0;
      s.interrupt = InterruptAt::execution;
      s.interrupt_at = 1.5;
    },
    [](const Scenario&, const Outcome& o) {
      if (o.finished_at - o.stop_started < 3.0 - 0.05)
        return std::string("confirmed before the 3 s stop was over");
      return endsAs(o, Ending::interrupted, StopOutcome::server_ended);
    } },
  { "a joint source whose stamps stop: the arm is unseen, not still", Platform::fake_controllers,
    [](Scenario& s) {
      s.faults = kStampStuck;
      s.stamp_stuck_at = 1.0;
      s.interrupt = InterruptAt::execution;
      s.interrupt_at = 1.5;
    },
    [](const Scenario&, const Outcome& o) {
      if (o.unconfirmed.arm != "its joint states do not come")
        return "the arm reads \"" + o.unconfirmed.arm + "\"";
      return endsAs(o, Ending::interrupted, StopOutcome::unconfirmed);
    } },
  { "a controller that never ends its goal: unconfirmed at the bound, naming its status and the standing arm",
    Platform::chain, [](Scenario& s) { s.faults = kControllerNeverEnds; },
    [](const Scenario&, const Outcome& o) {
      const Limits L;
      if (o.finished_at - o.stop_started < L.stop_bound - 0.01)
        return std::string("ended before the stop's bound");
      if (o.unconfirmed.controller != "lists its goal as ACTIVE")
        return "the controller reads \"" + o.unconfirmed.controller + "\"";
      if (o.unconfirmed.arm != "no joint has moved since the stop was sent")
        return "the arm reads \"" + o.unconfirmed.arm + "\"";
      return o.outcome == StopOutcome::unconfirmed ? std::string() : std::string("not unconfirmed");
    } },
  { "a restarted controller listing the goal as RECALLING: not confirmed", Platform::chain,
    [](Scenario& s) {
      s.faults = kControllerRestart;
      s.ctrl_die_at = 1.2;
      s.ctrl_restart_after = 1.0;
    },
    [](const Scenario&, const Outcome& o) {
      if (o.unconfirmed.controller != "lists its goal as RECALLING")
        return "the controller reads \"" + o.unconfirmed.controller + "\"";
      return o.outcome == StopOutcome::unconfirmed ? std::string() : std::string("not unconfirmed");
    } },
  { "another client's goal run after ours ended: its controller goal is not the motion's", Platform::chain,
    [](Scenario& s) {
      s.faults = kOtherClient;
      s.other_at = 2.52;
      s.other_plan = 0.05;
    },
    [](const Scenario&, const Outcome& o) {
      for (const std::string& id : o.other_controller_ids)
        for (const std::string& ours : o.controller_ids)
          if (id == ours)
            return "took " + id + " for the motion's";
      return endsAs(o, Ending::returned, StopOutcome::none);
    } },
  // Seen on a loaded machine: the program took in move()'s return, then did not
  // run for seconds while the server's ending and the arm standing still came.
  { "the program itself stalls 3.5 s after move() returned: the motion ends as healthy once it takes in what came",
    Platform::chain, [](Scenario& s) { s.own_stall_after_return = 3.5; },
    [](const Scenario&, const Outcome& o) { return endsAs(o, Ending::returned, StopOutcome::none); } },
  { "the same on fake controllers", Platform::fake_controllers,
    [](Scenario& s) { s.own_stall_after_return = 3.5; },
    [](const Scenario&, const Outcome& o) { return endsAs(o, Ending::returned, StopOutcome::none); } },
  // Found by the simulation.
  { "another client preempts mid-motion: no ending while the controller still stops the motion's trajectory",
    Platform::chain,
    [](Scenario& s) {
      s.faults = kOtherClient;
      s.other_at = 1.5;
      s.other_plan = 1.0;
    },
    [](const Scenario&, const Outcome& o) {
      return o.finished_at < 1.5 + 0.5 ? std::string("ended during the motion's stop") : std::string();
    } },
  { "a stop just after the trajectory began (it moved less than the tolerance yet): the stop is watched to its end",
    Platform::chain,
    [](Scenario& s) {
      s.duration = 7.7;
      s.stop_time = 3.0;
      s.interrupt = InterruptAt::execution;
      s.interrupt_at = 0.53;
    },
    [](const Scenario&, const Outcome& o) { return endsAs(o, Ending::interrupted, StopOutcome::server_ended); } },
  { "a gap in the joint states shorter than unseen: no stillness from the gap", Platform::fake_controllers,
    [](Scenario& s) {
      s.faults = kJointStall;
      s.joint_stall_at = 1.45;
      s.joint_stall_for = 0.5;
      s.joint_period = 0.09;
      s.interrupt = InterruptAt::execution;
      s.interrupt_at = 1.5;
    },
    [](const Scenario&, const Outcome& o) {
      return o.finished_at < 1.95 ? std::string("confirmed during the gap") : std::string();
    } },
};

class NamedCases : public ::testing::TestWithParam<Named>
{
};

TEST_P(NamedCases, HasItsOutcome)
{
  Scenario s = baseline(GetParam().platform);
  GetParam().edit(s);
  const Outcome o = run(s, true);
  EXPECT_EQ(o.violation, "") << o.trace;
  EXPECT_EQ(GetParam().expect(s, o), "") << o.trace;
}

INSTANTIATE_TEST_CASE_P(Faults, NamedCases, ::testing::ValuesIn(kNamed),
                        [](const ::testing::TestParamInfo<Named>& info) { return std::to_string(info.index); });

// Generated sequences that broke an invariant before the core's fixes, replayed by seed.
TEST(FoundSequences, HoldTheInvariants)
{
  struct Found
  {
    Platform platform;
    std::uint64_t seed;
    const char* what;
  };
  const Found found[] = {
    { Platform::chain, 0xb349307ff1314bdcull, "another client's goal listed while the controller decelerates" },
    { Platform::stand_in, 0x402c0b360e3a72e2ull, "a healthy interrupt just as the trajectory begins" },
    { Platform::fake_controllers, 0xe1c1af92756969c1ull, "reordered joint states leave gaps" },
    { Platform::fake_controllers, 0x701de7c722d35e1eull, "dropped joint states leave gaps" },
    { Platform::stand_in, 0x6cefc9258a6a8d5eull, "a lost preempt: the stop comes as the trajectory begins" },
    { Platform::fake_controllers, 0x7fdb7779b8e04acdull, "repeated stamps read as samples" },
    { Platform::chain, 0xf101757030ab6753ull, "a late joint stream" },
    { Platform::chain, 0x8ceb5fd4401ccfc3ull, "samples from before the motion, 1.2 s late" },
    { Platform::stand_in, 0x72c2e4f0b845b3b9ull, "forged status lists and result while planning" },
    { Platform::stand_in, 0x34667a2ae8cefbfeull, "a forged result before the goal's own message" },
    { Platform::chain, 0x633872b5d4783163ull, "a forged controller ending while the controller stalls" },
    { Platform::chain, 0xfa702b26ffea1414ull, "the motion's controller goal message lost, another client's goal listed" },
  };
  for (const Found& f : found)
  {
    const Outcome o = run(generate(f.platform, f.seed), true);
    EXPECT_EQ(o.violation, "") << f.what << "\n" << o.trace;
  }
}

// A one-joint motion that began at 0 s, planned to last 0.5 s, its goal "g" sent at 0.01 s.
SupervisionCore withGoal()
{
  SupervisionCore core;
  SupervisionCore::Setup setup;
  setup.joints = 1;
  setup.planned = 0.5;
  core.begin(0.0, setup);
  core.ownGoal(0.01, "g");
  return core;
}

// Seen on a loaded machine: a forged SUCCEEDED result came after the server's
// last ACTIVE list, and the line named the forgery as the server's report.
TEST(Lines, NameTheServersListedStatusNotALoneResult)
{
  SupervisionCore core = withGoal();
  core.serverStatus(0.6, { GoalReport{ "g", kActive, "", 0.6 } });
  core.serverResult(1.0, GoalReport{ "g", kSucceeded, "forged", 1.0 });
  EXPECT_EQ(core.stillRunning(1.0), "the server reports its goal as ACTIVE");
  EXPECT_EQ(core.unconfirmed(1.0).server, "reports the goal as ACTIVE");
  // With no list seen, the result is all there is to name.
  SupervisionCore unlisted = withGoal();
  unlisted.serverResult(1.0, GoalReport{ "g", kSucceeded, "", 1.0 });
  EXPECT_EQ(unlisted.stillRunning(1.0), "the server reports its goal as SUCCEEDED");
}

// The line of a motion that goes on after move() returned names which source
// shows the joints moving, and for how long it shows them still.
TEST(Lines, NameTheSourceThatShowsTheJointsMoving)
{
  SupervisionCore core = withGoal();
  core.serverStatus(0.2, { GoalReport{ "g", kActive, "", 0.2 } });
  // Samples every 10 ms (tick i at i/100 s), moving.
  int i = 30;
  for (; i < 100; ++i)
    core.armSample(i / 100.0, SupervisionCore::ArmSource::joint_states, JointSample{ i / 100.0, { i / 100.0 } });
  core.callReturned(1.0);
  core.serverResult(1.0, GoalReport{ "g", kSucceeded, "", 1.0 });
  core.serverStatus(1.0, { GoalReport{ "g", kSucceeded, "", 1.0 } });
  core.serverStatus(1.2, { GoalReport{ "g", kSucceeded, "", 1.2 } });
  // The joints go on moving after the server's ending.
  for (; i < 130; ++i)
    core.armSample(i / 100.0, SupervisionCore::ArmSource::joint_states, JointSample{ i / 100.0, { i / 100.0 } });
  EXPECT_EQ(core.stillRunning(1.3),
            "the group's joints still move; the joint states show them still for 0.000 s since the motion's end "
            "0.100 s ago, the latest 0.010 s ago");
}

// Seen under load: the busy server's list that confirmed the end came in the
// step in which the window after the return ran out, and a healthy motion was
// stopped as "the group's joints still move".
TEST(Window, AnEndConfirmedLateLeavesTheArmItsSettleTime)
{
  SupervisionCore core = withGoal();
  core.serverStatus(0.2, { GoalReport{ "g", kActive, "", 0.2 } });
  core.callReturned(1.0);
  core.serverResult(1.0, GoalReport{ "g", kSucceeded, "", 1.0 });
  // Ticks of 10 ms (tick i at i/100 s): a sample each, a status list every 20th.
  double t = 0.0;
  for (int i = 30; i < 450; ++i)
  {
    t = i / 100.0;
    core.armSample(t, SupervisionCore::ArmSource::joint_states, JointSample{ t, { std::min(t, 1.0) } });
    // The server talks (lists without the goal), and lists it ended only from 4.0 s on.
    if (i >= 120 && i % 20 == 0)
      core.serverStatus(t, i < 400 ? std::vector<GoalReport>{} : std::vector<GoalReport>{ GoalReport{ "g", kSucceeded, "", t } });
    core.step(t);
    if (core.phase() == Phase::ended || core.phase() == Phase::stopping)
      break;
  }
  EXPECT_EQ(core.ending(), Ending::returned) << "at " << t << " s: " << core.stillRunning(t);
  EXPECT_EQ(core.phase(), Phase::ended);
}

}  // namespace
}  // namespace sim
}  // namespace supervision
}  // namespace cellwork

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
