// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// supervisor_watchdog's decision on a simulated clock: which goals it cancels,
// when, and what it leaves alone.
#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guard/watchdog.h"

namespace
{
using cellwork::guard::Actions;
using cellwork::guard::Cancel;
using cellwork::guard::Line;
using cellwork::guard::ListedGoal;
using cellwork::guard::Watchdog;
using cellwork::guard::WatchdogConfig;

const std::string kServer = "/move_group";
const std::string kServerNode = "/move_group";
const std::string kController = "/panda_arm_controller/follow_joint_trajectory";
const std::string kControllerNode = "/cell_hardware";
const int kActive = 1, kPreempted = 2;

// The watchdog, ticked every period, with every cancel and line it gave and when.
struct Cell
{
  explicit Cell(const WatchdogConfig& config = WatchdogConfig()) : config(config), watchdog(config, kServer, kServerNode)
  {
  }

  // Ticks from the last tick up to `until`, feeding `answer_times` (receipt times) as the guard's queue does.
  void runUntil(double until, const std::vector<double>& answer_times = {}, const std::string& who = "/Pose_Mover")
  {
    for (; t + config.period <= until + 1e-9;)
    {
      t += config.period;
      for (double a : answer_times)
        if (a > t - config.period && a <= t)
          watchdog.answered(a, who);
      tickNow();
    }
  }

  void tickNow()
  {
    const Actions a = watchdog.tick(t);
    for (const Cancel& c : a.cancels)
      cancels.push_back({ t, c });
    for (const Line& l : a.lines)
      lines.push_back(l);
  }

  double firstCancel(const std::string& action, const std::string& id) const
  {
    for (const auto& c : cancels)
      if (c.second.action == action && c.second.goal_id == id)
        return c.first;
    return -1.0;
  }

  std::vector<Line> linesOf(Line::Level level) const
  {
    std::vector<Line> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out), [level](const Line& l) { return l.level == level; });
    return out;
  }

  void controllerStatus(const std::string& id, int state, const std::string& publisher = kControllerNode)
  {
    watchdog.status(t, kController, publisher, { { id, state >= kPreempted && state != 6 && state != 7, state } });
  }

  WatchdogConfig config;
  Watchdog watchdog;
  double t = 0.0;
  std::vector<std::pair<double, Cancel>> cancels;
  std::vector<Line> lines;
};

std::vector<double> every(double from, double to, double step)
{
  std::vector<double> out;
  for (int k = 0; from + k * step <= to + 1e-9; ++k)
    out.push_back(from + k * step);
  return out;
}

// Who sent the goals and whether the supervisor answers decide whether a motion is cancelled.
struct AttributionCase
{
  const char* name;
  std::string server_sender;      // the sender of the move_group goal ("" : none)
  bool server_guarded;
  std::string controller_sender;  // the sender of the controller's goal
  bool controller_guarded;
  double last_answer;             // the supervisor answers until then
  bool controller_cancelled;
  bool server_cancelled;
};

void PrintTo(const AttributionCase& c, std::ostream* out)
{
  *out << c.name;
}

class Attribution : public ::testing::TestWithParam<AttributionCase>
{
};

TEST_P(Attribution, CancelsOnlyTheGoalsOfALostGuardedSupervisor)
{
  const AttributionCase& c = GetParam();
  Cell cell;
  cell.t = 1.0;
  if (!c.server_sender.empty())
    cell.watchdog.serverGoal(cell.t, "mg-1", c.server_sender, c.server_guarded);
  cell.watchdog.controllerGoal(cell.t + 0.05, kController, "ctl-1", c.controller_sender, c.controller_guarded);
  cell.runUntil(1.2);
  cell.controllerStatus("ctl-1", kActive);
  cell.watchdog.status(cell.t, kServer, kServerNode, { { "mg-1", false, kActive } });
  const std::string who = c.server_guarded ? c.server_sender : c.controller_sender;
  cell.runUntil(12.0, every(1.1, c.last_answer, 0.1), who);

  const double bound = c.last_answer + cell.config.grace + cell.config.period + 1e-9;
  const double ctl = cell.firstCancel(kController, "ctl-1");
  const double mg = cell.firstCancel(kServer, "mg-1");
  if (c.controller_cancelled)
  {
    EXPECT_GE(ctl, c.last_answer + cell.config.grace - 1e-9);
    EXPECT_LE(ctl, bound);
  }
  else
    EXPECT_LT(ctl, 0.0) << "cancelled at " << ctl;
  if (c.server_cancelled)
    EXPECT_LE(mg, bound);
  else
    EXPECT_LT(mg, 0.0) << "cancelled at " << mg;
}

INSTANTIATE_TEST_CASE_P(
    Goals, Attribution,
    ::testing::Values(
        AttributionCase{ "alive", "/Pose_Mover", true, kServerNode, false, 12.0, false, false },
        AttributionCase{ "lost", "/Pose_Mover", true, kServerNode, false, 3.0, true, true },
        AttributionCase{ "lost_before_the_motion", "/Pose_Mover", true, kServerNode, false, 1.0, true, true },
        AttributionCase{ "unguarded_client", "/rviz", false, kServerNode, false, 1.0, false, false },
        AttributionCase{ "another_client_on_the_controller", "/Pose_Mover", true, "/other_client", false, 3.0, false,
                         true },
        AttributionCase{ "guarded_node_on_the_controller", "", false, "/WM_TEST_NODE", true, 3.0, true, false }),
    [](const ::testing::TestParamInfo<AttributionCase>& info) { return std::string(info.param.name); });

// The server's goal to the controller that comes before the client's goal it
// carries out belongs to that goal's motion: a guarded one's is cancelled once
// its supervisor is lost, an unguarded client's never.
TEST(Watchdog, AControllerGoalBeforeItsServerGoalBelongsToThatGoalsMotion)
{
  for (const bool guarded : { true, false })
  {
    SCOPED_TRACE(guarded ? "guarded" : "unguarded");
    Cell cell;
    cell.t = 1.0;
    cell.watchdog.controllerGoal(cell.t, kController, "ctl-1", kServerNode, false);
    cell.watchdog.serverGoal(cell.t + 0.2, "mg-1", guarded ? "/Pose_Mover" : "/rviz", guarded);
    cell.runUntil(1.3);
    cell.controllerStatus("ctl-1", kActive);
    cell.watchdog.status(cell.t, kServer, kServerNode, { { "mg-1", false, kActive } });
    cell.runUntil(6.0, every(1.1, 2.0, 0.1), "/Pose_Mover");
    const double ctl = cell.firstCancel(kController, "ctl-1");
    if (guarded)
    {
      EXPECT_GE(ctl, 2.0 + cell.config.grace - 1e-9);
      EXPECT_LE(ctl, 2.0 + cell.config.grace + cell.config.period + 1e-9);
    }
    else
      EXPECT_LT(ctl, 0.0) << "cancelled at " << ctl;
  }
}

// A started cancel goes on every tick until the controller itself reports the goal ended.
TEST(Watchdog, ResendsTheCancelUntilTheOwnerReportsTheGoalEnded)
{
  Cell cell;
  cell.watchdog.serverGoal(0.0, "mg-1", "/Pose_Mover", true);
  cell.watchdog.controllerGoal(0.01, kController, "ctl-1", kServerNode, false);
  cell.controllerStatus("ctl-1", kActive);
  cell.runUntil(2.0, every(0.1, 0.5, 0.1));
  const double first = cell.firstCancel(kController, "ctl-1");
  ASSERT_GT(first, 0.0);
  const auto sent = [&cell](double from) {
    return std::count_if(cell.cancels.begin(), cell.cancels.end(), [from](const std::pair<double, Cancel>& c) {
      return c.second.action == kController && c.first >= from - 1e-9;
    });
  };
  EXPECT_EQ(sent(first), std::lround((2.0 - first) / cell.config.period) + 1);

  // Another node's status saying so is not the controller's word.
  cell.controllerStatus("ctl-1", kPreempted, "/stray");
  cell.runUntil(2.3);
  EXPECT_EQ(sent(2.05), 3);
  cell.controllerStatus("ctl-1", kPreempted);
  cell.runUntil(3.0);
  EXPECT_EQ(sent(2.35), 0);
  const std::vector<Line> info = cell.linesOf(Line::kInfo);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back().text, "Goal ctl-1 of lost supervisor /Pose_Mover on " + kController + " ended: " +
                                  kControllerNode + " reports it PREEMPTED");
}

TEST(Watchdog, OneErrorLineNamesTheLostNodeAndTheGrace)
{
  Cell cell;
  cell.watchdog.serverGoal(0.0, "mg-1", "/Pose_Mover", true);
  cell.watchdog.controllerGoal(0.01, kController, "ctl-1", kServerNode, false);
  cell.runUntil(5.0, every(0.1, 1.0, 0.1));
  const std::vector<Line> errors = cell.linesOf(Line::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "Supervisor /Pose_Mover lost: no answer for 1.50 s (grace 1.5 s); cancelling its motion: " +
                                kServer + " mg-1, " + kController + " ctl-1");
  // Unconfirmed by the controller (never listed): one warning per goal, not one per resend.
  EXPECT_EQ(cell.linesOf(Line::kWarn).size(), 2u);
}

// Time the guard itself did not run (its process starved or stopped) is no evidence of a loss.
TEST(Watchdog, ItsOwnStallIsNotTheSupervisorsSilence)
{
  Cell cell;
  cell.watchdog.serverGoal(0.0, "mg-1", "/Pose_Mover", true);
  cell.watchdog.controllerGoal(0.01, kController, "ctl-1", kServerNode, false);
  cell.runUntil(1.0, every(0.1, 1.0, 0.1));
  cell.t = 4.0;  // no tick and no answer taken in for 3 s
  cell.tickNow();
  cell.runUntil(6.0, every(4.05, 6.0, 0.1));
  EXPECT_TRUE(cell.cancels.empty());
}

TEST(Watchdog, ASupervisorThatAnswersAgainKeepsItsCancelledGoalsCancelledAndItsNewOnesRunning)
{
  Cell cell;
  cell.watchdog.serverGoal(0.0, "mg-1", "/Pose_Mover", true);
  cell.watchdog.controllerGoal(0.01, kController, "ctl-1", kServerNode, false);
  cell.runUntil(2.0, every(0.1, 0.3, 0.1));
  ASSERT_GT(cell.firstCancel(kController, "ctl-1"), 0.0);
  cell.watchdog.answered(2.05, "/Pose_Mover");
  cell.watchdog.serverGoal(2.06, "mg-2", "/Pose_Mover", true);
  cell.watchdog.controllerGoal(2.07, kController, "ctl-2", kServerNode, false);
  cell.runUntil(3.0, every(2.1, 3.0, 0.1));
  EXPECT_GT(cell.firstCancel(kController, "ctl-1"), 0.0);
  EXPECT_LT(cell.firstCancel(kController, "ctl-2"), 0.0);
  EXPECT_GT(std::count_if(cell.cancels.begin(), cell.cancels.end(),
                          [](const std::pair<double, Cancel>& c) { return c.first > 2.5 && c.second.goal_id == "ctl-1"; }),
            0);
}

TEST(Watchdog, ForgetsAGoalNoStatusEverListedAndStopsProbingItsSupervisor)
{
  WatchdogConfig config;
  config.forget = 5.0;
  Cell cell(config);
  cell.watchdog.serverGoal(0.0, "mg-1", "/Pose_Mover", true);
  cell.runUntil(1.0, every(0.1, 1.0, 0.1));
  EXPECT_EQ(cell.watchdog.watched(), std::vector<std::string>{ "/Pose_Mover" });
  cell.runUntil(6.0, every(1.1, 6.0, 0.1));
  EXPECT_TRUE(cell.watchdog.watched().empty());
  EXPECT_TRUE(cell.cancels.empty());
}

TEST(Watchdog, AGoalThatEndsLeavesItsSupervisorUnwatched)
{
  Cell cell;
  cell.watchdog.serverGoal(0.0, "mg-1", "/Pose_Mover", true);
  cell.watchdog.controllerGoal(0.01, kController, "ctl-1", kServerNode, false);
  cell.controllerStatus("ctl-1", kActive);
  cell.watchdog.status(0.02, kServer, kServerNode, { { "mg-1", false, kActive } });
  cell.runUntil(1.0, every(0.1, 1.0, 0.1));
  cell.controllerStatus("ctl-1", 3);
  cell.watchdog.status(cell.t, kServer, kServerNode, { { "mg-1", true, 3 } });
  cell.runUntil(5.0);  // no answers: no motion left to stop
  EXPECT_TRUE(cell.watchdog.watched().empty());
  EXPECT_TRUE(cell.cancels.empty());
}

// Many seeded sequences: goals from guarded and unguarded senders, probes with
// random latency and loss, supervisors that die at a random time, statuses
// that come late or from strays, and the guard's own stalls.
struct Sequence
{
  struct GoalRun
  {
    std::string supervisor;  // guarded sender, or "" (another client's)
    std::string mg, ctl;
    double start = 0.0, end = 0.0;  // the controller runs the goal from start to end unless cancelled
    double cancelled_at = -1.0;     // the first cancel of the controller goal
    bool ended = false;             // reported ended (or never sent)
    double done_at = -1.0;
  };

  explicit Sequence(unsigned seed) : rng(seed)
  {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    config.period = 0.1;
    config.grace = 0.3 + 1.7 * u(rng);
    config.probe_timeout = std::max(0.05, config.grace - config.period - 0.2 * u(rng));
    death = u(rng) < 0.6 ? 1.0 + 20.0 * u(rng) : 1e9;
    stalls = u(rng) < 0.3;
    double t = 0.5;
    for (int i = 0; i < 4; ++i)
    {
      GoalRun g;
      g.supervisor = u(rng) < 0.75 ? "/Pose_Mover" : "";
      g.mg = "mg-" + std::to_string(i);
      g.ctl = "ctl-" + std::to_string(i);
      g.start = t + 0.5 * u(rng);
      g.end = g.start + 0.5 + 6.0 * u(rng);
      t = g.end + 0.3;
      runs.push_back(g);
    }
  }

  double probeLatency()
  {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double l = 0.0;
    for (int leg = 0; leg < 4; ++leg)
    {
      while (u(rng) < 0.1)
        l += leg < 2 ? 1.0 : 0.4;
      l += 0.005 + 0.05 * u(rng);
    }
    return l;
  }

  std::mt19937 rng;
  WatchdogConfig config;
  double death;
  bool stalls;
  std::vector<GoalRun> runs;
};

TEST(WatchdogSequences, NeverCancelsAnAnsweringSupervisorAndAlwaysCancelsALostOneInTime)
{
  for (unsigned seed = 1; seed <= 400; ++seed)
  {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Sequence seq(seed);
    Watchdog watchdog(seq.config, kServer, kServerNode);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Answers' receipt times: a probe each period, answered while the supervisor lives.
    std::vector<double> answers;
    for (int k = 0; k * seq.config.period < 40.0; ++k)
    {
      const double s = k * seq.config.period;
      const double l = seq.probeLatency();
      if (s + l / 2 < seq.death && l <= seq.config.probe_timeout)
        answers.push_back(s + l);
    }
    std::sort(answers.begin(), answers.end());
    size_t next_answer = 0;
    double last_fed = -1e9;  // the latest evidence of life the guard took in
    double stall_until = -1.0;
    double t = 0.0;
    for (int step = 0; step < 400; ++step)
    {
      t += seq.config.period;
      if (seq.stalls && stall_until < t && u(seq.rng) < 0.005)
        stall_until = t + 3.0 * u(seq.rng);
      if (t < stall_until)
        continue;
      for (auto& g : seq.runs)
      {
        if (g.start > t - seq.config.period && g.start <= t)
        {
          const bool guarded = !g.supervisor.empty();
          const bool alive = g.start < seq.death;
          if (alive || !guarded)
          {
            // Over their own connections, the server's goal to the controller
            // may come before the client's goal it carries out: here where the
            // guard has seen every earlier goal end (a goal still current would
            // take it, doc/deployment.md).
            bool earlier_ended = true;
            for (const auto& e : seq.runs)
              if (&e != &g && e.start < g.start && !e.ended)
                earlier_ended = false;
            const bool controller_first = earlier_ended && u(seq.rng) < 0.3;
            if (controller_first)
              watchdog.controllerGoal(g.start, kController, g.ctl, kServerNode, false);
            watchdog.serverGoal(g.start, g.mg, guarded ? g.supervisor : "/rviz", guarded);
            if (guarded)
              last_fed = std::max(last_fed, g.start);
            if (!controller_first)
              watchdog.controllerGoal(g.start + 0.01, kController, g.ctl, kServerNode, false);
          }
          else
            g.ended = true;  // a dead program sends nothing
        }
        if (!g.ended && t >= g.start && u(seq.rng) < 0.05)
          watchdog.status(t, kController, "/stray", { { g.ctl, true, kPreempted } });
      }
      // The servers list every goal they have, ended ones for a while; their status comes late now and then.
      if (u(seq.rng) < 0.7)
      {
        std::vector<ListedGoal> controller, server;
        for (auto& g : seq.runs)
        {
          const double done_at = g.cancelled_at >= 0 ? std::min(g.end, g.cancelled_at + 0.2) : g.end;
          if (t < g.start + 0.01 || t >= done_at + 2.0 || (g.ended && g.done_at < 0))
            continue;
          const bool done = t >= done_at;
          controller.push_back({ g.ctl, done, done ? kPreempted : kActive });
          server.push_back({ g.mg, done, done ? kPreempted : kActive });
          if (done && !g.ended)
          {
            g.ended = true;
            g.done_at = done_at;
          }
        }
        watchdog.status(t, kController, kControllerNode, controller);
        watchdog.status(t, kServer, kServerNode, server);
      }
      for (; next_answer < answers.size() && answers[next_answer] <= t; ++next_answer)
      {
        watchdog.answered(answers[next_answer], "/Pose_Mover");
        last_fed = std::max(last_fed, answers[next_answer]);
      }
      const Actions actions = watchdog.tick(t);
      for (const Cancel& c : actions.cancels)
      {
        for (auto& g : seq.runs)
        {
          if (c.goal_id != g.ctl && c.goal_id != g.mg)
            continue;
          // Invariant 3: only goals of a guarded supervisor.
          ASSERT_FALSE(g.supervisor.empty()) << c.goal_id << " at " << t;
          if (c.goal_id == g.ctl && g.cancelled_at < 0)
          {
            g.cancelled_at = t;
            // Invariant 1: no answer taken in within the grace.
            ASSERT_GE(t - last_fed, seq.config.grace - 1e-9) << c.goal_id << " at " << t;
          }
        }
      }
      // Invariant 2: a goal still running once its supervisor has been silent for the grace and a
      // period is being cancelled (only where the guard itself ran throughout).
      for (const auto& g : seq.runs)
      {
        const bool running = !g.ended && t >= g.start + 0.01 && t < g.end;
        if (running && !g.supervisor.empty() && t - last_fed > seq.config.grace + seq.config.period + 1e-9 &&
            stall_until < last_fed)
        {
          ASSERT_GE(g.cancelled_at, 0.0) << g.ctl << " at " << t << ", last answer " << last_fed;
        }
      }
    }
  }
}

// The defaults hold on a link with 100 +- 50 ms one-way delay and 10 % packet
// loss: a probe is two round trips (connect, getPid), each lost packet costs a
// retransmission (1 s in the handshake, 0.4 s after it); a probe that takes
// longer than its timeout is one miss. Ten simulated hours, no cancel.
TEST(WatchdogSequences, DefaultsNeverStopAMotionOnASlowLossyLink)
{
  const WatchdogConfig config;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const auto latency = [&]() {
    double l = 0.0;
    for (int leg = 0; leg < 4; ++leg)
    {
      while (u(rng) < 0.1)
        l += leg < 2 ? 1.0 : 0.4;
      l += 0.05 + 0.1 * u(rng);
    }
    return l;
  };
  Watchdog watchdog(config, kServer, kServerNode);
  std::multimap<double, bool> answers;  // by receipt time
  int goals = 0;
  size_t cancels = 0;
  const double hours = 10.0;
  for (int k = 0; k * config.period < hours * 3600.0; ++k)
  {
    const double t = k * config.period;
    if (std::fmod(t, 60.0) < config.period / 2)  // a motion a minute, each sent and run anew
    {
      if (goals > 0)
        watchdog.status(t, kController, kControllerNode, { { "ctl-" + std::to_string(goals - 1), true, 3 } });
      const std::string n = std::to_string(goals++);
      watchdog.serverGoal(t, "mg-" + n, "/Pose_Mover", true);
      watchdog.controllerGoal(t, kController, "ctl-" + n, kServerNode, false);
      watchdog.status(t, kController, kControllerNode, { { "ctl-" + n, false, kActive } });
    }
    const double l = latency();
    if (l <= config.probe_timeout)
      answers.emplace(t + l, true);
    while (!answers.empty() && answers.begin()->first <= t)
    {
      watchdog.answered(answers.begin()->first, "/Pose_Mover");
      answers.erase(answers.begin());
    }
    cancels += watchdog.tick(t).cancels.size();
  }
  EXPECT_EQ(cancels, 0u);
}
}  // namespace

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
