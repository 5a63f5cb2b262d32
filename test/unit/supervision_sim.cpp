// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "supervision_sim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <queue>
#include <thread>

// The world follows what the real parts do:
// - move_group's move action is an actionlib SimpleActionServer: a goal waits
//   PENDING until the execute thread takes it; a cancel of a PENDING goal makes
//   it RECALLING, and the thread still takes it later (PREEMPTING) and runs it,
//   since the preempt callback was never called for it; a cancel of the goal
//   it runs makes it PREEMPTING once (later cancels change nothing) and sets
//   the plan's preempt flag, which ends it PREEMPTED when planning is over.
//   A newer goal preempts the running one and recalls a pending one.
// - MoveIt's stop() ends an execution under way, never one that starts later.
//   On the chain it cancels the controller's goal and ends the server's goal
//   PREEMPTED at once (the controller handle counts a cancel as done); the
//   execution monitor ends a late one ABORTED at 1.2 x its duration + 0.5 s.
// - The controller (a JointTrajectoryController) ends a cancelled goal
//   PREEMPTED at once and decelerates over its stop duration; a new goal
//   replaces the running one.
// - actionlib publishes a status list on every transition and every 0.2 s,
//   listing a terminal goal for 5 s, and a result with the terminal status.
// - A SIGSTOPped node does nothing and answers no probe; a killed one refuses
//   it; a busy one answers (roscpp's XML-RPC thread) but its callbacks and
//   timers wait. Messages of one topic keep their order unless reordered.
namespace cellwork
{
namespace supervision
{
namespace sim
{
namespace
{
// Fixes the size of the position arrays in Event and Segment. run() passes the same number to the
// core as setup.joints, so samples and core agree on the joint count.
const int kJoints = 7;
// Period of the core's regular steps in run(). The deadline checks in doStep() allow one such
// period on top of each limit, since the core can only react when it is stepped.
const double kTick = 0.005;
const double kListedFor = 5.0;  // actionlib lists a terminal goal this long
const double kAfterEnd = 60.0;  // the world runs on this long after the core's end
const double kCap = 600.0;      // no sequence may wait longer than this

// A splitmix64 generator: the state advances by a fixed odd constant and next() returns a mixed
// copy of it, so any seed works, 0 included. A sequence is reproducible only while the draws keep
// their number and order; an added or removed draw shifts all that follow it.
struct Rng
{
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed) {}
  std::uint64_t next()
  {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Takes the top 53 bits and scales them by 2^-53 (9007199254740992 is 2^53), so the result lies
  // in [0, 1) and never reaches 1.
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  double range(double a, double b) { return a + (b - a) * uniform(); }
  // Since uniform() stays below 1, p = 0 never succeeds and p = 1 always does. Either way one draw
  // is used up.
  bool chance(double p) { return uniform() < p; }
  // Needs n > 0, as it takes a remainder by n. The result is 0 to n - 1.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

// Entry i names the fault whose bit is 1 << i, so the order must follow that of the bits.
// faultNames() indexes it by bit number.
const char* kFaultNames[kFaultCount] = { "forged_server",     "forged_controller", "duplicate",
                                         "reorder",           "delay",             "drop",
                                         "server_busy",       "server_stopped",    "server_dead",
                                         "lost_preempt",      "queued",            "long_plan",
                                         "controller_stall",  "controller_dead",   "controller_restart",
                                         "controller_never_ends", "joint_stall",   "stamp_stuck",
                                         "other_client",      "own_stall" };

// The order of the groups matters: run() picks the handler by comparing values. Kinds up to
// s_joint_tick go to handleServer(), up to c_state_tick to handleController(), from d_own_goal on
// to handleDelivery(), and the rest to handleWorld(). A new kind must stand inside the group that
// handles it.
enum class Ev : std::uint8_t
{
  // move_group: callbacks (wait while busy) and its execute thread.
  s_goal_in,
  s_cancel_in,
  s_stop_in,
  s_ctrl_result_in,
  s_take,
  s_plan_done,
  // Carries in b the value of exec_gen_ at its scheduling. It counts only while the two are equal,
  // so an execution that was stopped or suspended cannot be ended by its old event.
  s_exec_done,
  s_exec_stopped,
  s_monitor,
  s_status_tick,
  s_joint_tick,  // the stand-in's joint states
  // The controller: callbacks (wait while stalled) and its control loop.
  c_goal_in,
  c_cancel_in,
  c_traj_done,
  c_status_tick,
  c_state_tick,
  // The joint source of fake controllers, and the chain's joint_state_controller.
  j_tick,
  // Faults and the program's own timeline.
  server_sigstop,
  server_sigcont,
  server_die,
  ctrl_die,
  ctrl_back,
  other_send,
  interrupt,
  forged_server,
  forged_ctrl,
  client_result,  // a result (real or forged) reaches the program's action client
  // Evidence reaching the core.
  d_own_goal,
  d_server_status,
  d_server_result,
  d_executed,
  d_ctrl_goal,
  d_ctrl_status,
  d_ctrl_result,
  d_ctrl_cancel,
  d_server_cancel,
  d_other_goal,
  d_arm,
  d_probe,
  d_returned,
  d_interrupt
};

// A goal's entry in a list: which goal (an index into the world's ids) and its status.
struct Entry
{
  // Eight bits are enough: ids_ starts with two goals and grows by one for each execution, and
  // each of the two goals executes at most once.
  std::uint8_t id;
  std::uint8_t status;
};

// One record for all kinds of event; the meaning of a, b and x depends on the kind. a is mostly a
// goal's index in the world's ids, b a status or a generation, and x a duration, a stamp or a
// result code.
struct Event
{
  double t = 0.0;
  // Given by World::push() and compared by Later, so that events of equal time run in the order
  // they were pushed.
  std::uint64_t seq = 0;
  Ev kind = Ev::s_status_tick;
  int a = 0, b = 0;
  double x = 0.0, y = 0.0;
  std::uint8_t n = 0;
  // Only the first n entries are filled. A server list needs two at most; a controller list takes
  // up to three goals and the ghost of a restarted controller.
  Entry e[4];
  // Filled by jointSample() and meant for d_arm alone.
  double q[kJoints];
};

// std::priority_queue puts the largest element on top, so this order is reversed: the earliest
// time comes out first, and the lowest seq among equal times. deliver() relies on the second part,
// because it may give two messages of one channel the same time.
struct Later
{
  bool operator()(const Event& l, const Event& r) const { return l.t > r.t || (l.t == r.t && l.seq > r.seq); }
};

// The delivery channels to the program: one TCP connection each, in order unless reordered.
enum Channel
{
  ch_server_status,
  ch_server_result,
  ch_executed,
  ch_ctrl_goal,
  ch_ctrl_status,
  ch_ctrl_result,
  ch_ctrl_cancel,
  ch_server_cancel,
  ch_other_goal,
  ch_arm_ctrl,
  ch_arm_joint,
  ch_client,
  ch_count
};

// One piece of the true arm's motion: hold, a quintic from q0 to q1, or a
// constant deceleration from q0 with velocity q1.
struct Segment
{
  enum Kind
  {
    hold,
    traj,
    decel
  };
  Kind kind = hold;
  int owner = -1;  // 0: the program's motion, 1: another client's, -1: none
  double t0 = 0.0, dur = 0.0;
  double q0[kJoints] = {}, q1[kJoints] = {};

  // A hold ends where it starts, so it adds no stretch of movement when account() and setSegment()
  // look at the end.
  double end() const { return kind == hold ? t0 : t0 + dur; }
  void at(double t, double* q) const
  {
    // Clamped to the segment, so a time before t0 gives the start and a time after the end gives
    // the final position. A deceleration from 1 rad/s over 0.5 s thus stops after 0.5 - 0.25 / 1.0
    // = 0.25 rad and stays there.
    const double tau = std::min(std::max(t - t0, 0.0), dur);
    for (int j = 0; j < kJoints; ++j)
    {
      if (kind == hold)
        q[j] = q0[j];
      else if (kind == traj)
      {
        // A trajectory of zero duration is at its target at once; the test also avoids dividing by
        // zero.
        const double u = dur > 0.0 ? tau / dur : 1.0;
        // The quintic has zero velocity and acceleration at both ends and never turns back.
        // Halfway, u = 0.5 gives 0.125 * (10 - 7.5 + 1.5) = 0.5 of the distance.
        q[j] = q0[j] + (q1[j] - q0[j]) * u * u * u * (10.0 - 15.0 * u + 6.0 * u * u);
      }
      else
        q[j] = q0[j] + q1[j] * (tau - tau * tau / (2.0 * dur));
    }
  }
  void velocity(double t, double* v) const
  {
    const double tau = t - t0;
    for (int j = 0; j < kJoints; ++j)
    {
      // The arm stands outside the segment's time. The test of tau against dur also keeps a zero
      // duration away from the divisions below.
      if (kind == hold || tau >= dur || tau < 0.0)
        v[j] = 0.0;
      else if (kind == traj)
      {
        const double u = tau / dur;
        // The derivative of the quintic in at(). Its peak at u = 0.5 is 30 * 0.0625 = 1.875 times
        // the mean velocity.
        v[j] = (q1[j] - q0[j]) * 30.0 * u * u * (1.0 - u) * (1.0 - u) / dur;
      }
      else
        v[j] = q1[j] * (1.0 - tau / dur);
    }
  }
};

struct ServerGoal
{
  bool exists = false;
  std::uint8_t status = kPending;
  // Stays -1 until endGoal() sets it; serverList() counts the listing time of an ended goal from
  // here.
  double terminal_at = -1.0;
  bool planning = false, executing = false;
  bool preempt = false;  // the plan's preempt flag
  // -1 until execute() sends one, which happens on the chain alone. A controller's result or the
  // monitor's timeout ends the goal only if it names this same index.
  int cg = -1;           // the controller goal of its execution
  double plan_start = 0.0;
};

// Kept in cg_ at the same index as its id in ids_. Entries 0 and 1 of cg_ are placeholders, since
// those ids belong to the server's goals; loops over cg_ therefore start at 2.
struct ControllerGoal
{
  int owner = 0;
  double duration = 0.0;
  std::uint8_t status = kPending;
  double terminal_at = -1.0;
  bool known = false;  // the controller has received it
};

// Runs one sequence on simulated time: one queue holds all events, and handling one may push
// others. Faults, message times and arm targets come from the scenario and from rng_, with no
// clock and no threads, so the same scenario gives the same run. The core is fed through
// handleDelivery() and asked for its actions in doStep(), which also checks the rules it must
// keep.
class World
{
public:
  World(const Scenario& s, bool record) : s_(s), rng_(s.seed * 0xD1B54A32D192ED03ull + 0x8CB92BA72F3D8DD7ull),
    record_(record)
  {
    // Stored because the platform decides who moves the arm: on the chain the controller does,
    // elsewhere move_group's own execution.
    chain_ = s.platform == Platform::chain;
    ids_ = { "prog-1", "peer-1" };
    for (int j = 0; j < kJoints; ++j)
      arm_.q0[j] = 0.3 * j - 0.9;
    std::fill(chan_last_, chan_last_ + ch_count, 0.0);
  }

  Outcome run();

private:
  // The log of a failing sequence.
  void note(double t, const char* fmt, ...) __attribute__((format(printf, 3, 4)))
  {
    // Most runs record nothing, so this returns before any formatting. Arguments are still
    // evaluated by the caller; that is why calls with listText() test record_ themselves.
    if (!record_)
      return;
    // vsnprintf cuts a longer line to fit.
    char line[320];
    va_list args;
    va_start(args, fmt);
    // clang-tidy 14's analyzer loses track of va_start when one run analyses a source for its second
    // compile command (the unit test's and the benchmark's), and then reports args as uninitialized.
    std::vsnprintf(line, sizeof(line), fmt, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    char at[32];
    std::snprintf(at, sizeof(at), "%9.3f ", t);
    trace_ += at;
    trace_ += line;
    trace_ += '\n';
  }
  std::string listText(const Event& e) const
  {
    std::string text = "[";
    for (int i = 0; i < e.n; ++i)
    {
      if (i)
        text += ", ";
      text += ids_[e.e[i].id] + " " + statusName(e.e[i].status);
    }
    return text + "]";
  }
  void fail(double t, const std::string& what)
  {
    // Keeps the first violation only, as later ones may just follow from it. The trace goes on
    // either way.
    if (!violation_.empty())
      return;
    char at[48];
    std::snprintf(at, sizeof(at), "at %.3f s: ", t);
    violation_ = at + what;
    note(t, "VIOLATION %s", what.c_str());
  }

  Event make(double t, Ev kind, int a = 0, int b = 0)
  {
    Event e;
    e.t = t;
    e.kind = kind;
    e.a = a;
    e.b = b;
    return e;
  }
  // Numbers the event anew on each push, so one that is put back runs after those already queued
  // for the same time.
  void push(Event e)
  {
    e.seq = ++seq_;
    queue_.push(e);
  }
  void at(double t, Ev kind, int a = 0, int b = 0) { push(make(t, kind, a, b)); }
  double lat() { return s_.latency + s_.jitter * rng_.uniform(); }

  // A message to the program: lost, late, twice, out of order, as the faults
  // say. A forger's burst comes on a connection of its own, at once.
  void deliver(double now, Event e, Channel ch, bool forged = false)
  {
    // Once the core has ended nothing reaches the program any more, so no draw is spent on the
    // message either.
    if (ended_)
      return;
    // Testing the probability first means a fault that is not in the scenario takes no draw from
    // rng_.
    if (s_.p_drop > 0.0 && rng_.chance(s_.p_drop))
      return;
    double t = now + lat();
    // A forged message neither waits for the channel's last one nor holds back the next, so it can
    // overtake genuine ones.
    if (!forged)
    {
      if (s_.p_delay > 0.0 && rng_.chance(s_.p_delay))
        t += s_.delay_max * rng_.uniform();
      // Without reordering, a message is never due before the previous one of its channel. If that
      // one comes at 1.010 and this one would come at 1.004, it is moved to 1.010, and the queue's
      // seq keeps the two in order. One delayed message so holds back all that follow it on the
      // channel.
      if (s_.faults & kReorder)
        t += 0.3 * rng_.uniform();
      else
        t = std::max(t, chan_last_[ch]);
      chan_last_[ch] = std::max(chan_last_[ch], t);
    }
    e.t = t;
    push(e);
    if (s_.p_dup > 0.0 && rng_.chance(s_.p_dup))
    {
      // The copy comes up to 50 ms after the first. In an ordered channel it also moves the
      // channel's last time, so the next message waits behind the copy.
      e.t = t + 0.05 * rng_.uniform();
      if (!forged && !(s_.faults & kReorder))
        chan_last_[ch] = std::max(chan_last_[ch], e.t);
      push(e);
    }
  }
  // A message the program sends itself (its cancels, stop()): late or lost.
  bool sent(double now, double* t)
  {
    // Returns false for a lost message and then leaves *t unset, so a caller must test the result
    // before using the time.
    if (s_.p_cancel_loss > 0.0 && rng_.chance(s_.p_cancel_loss))
      return false;
    *t = now + lat();
    if (s_.p_delay > 0.0 && rng_.chance(s_.p_delay))
      *t += s_.delay_max * rng_.uniform();
    return true;
  }

  // The true arm.
  void armNow(double t, double* q) const { arm_.at(t, q); }
  void account(double until);
  void setSegment(double now, Segment::Kind kind, int owner, double dur, const double* target_or_velocity);
  void holdArm(double now) { setSegment(now, Segment::hold, -1, 0.0, nullptr); }
  void moveArm(double now, int owner, double dur)
  {
    // The motion starts from where the arm is now, and each joint goes 0.05 to 1 rad up or down.
    // The targets are random, as the checks depend on whether and when the arm moves, not on where
    // it goes.
    double q[kJoints], target[kJoints];
    armNow(now, q);
    for (int j = 0; j < kJoints; ++j)
      target[j] = q[j] + (rng_.chance(0.5) ? 1.0 : -1.0) * rng_.range(0.05, 1.0);
    setSegment(now, Segment::traj, owner, dur, target);
  }
  void stopArm(double now, double stop_time)
  {
    // The velocity must be read before setSegment() replaces the running segment. The deceleration
    // keeps the owner of the motion it ends, so account() still counts it as movement of that
    // motion.
    double v[kJoints];
    arm_.velocity(now, v);
    const int owner = arm_.owner;
    if (stop_time <= 0.0 || arm_.kind == Segment::hold)
      holdArm(now);
    else
      setSegment(now, Segment::decel, owner, stop_time, v);
  }

  // move_group.
  bool serverRuns(const Event& e);
  // The end of the window is not part of it. serverRuns() puts callbacks off to exactly that time,
  // when they then run instead of being put off again.
  bool serverBusy(double t) const { return t >= s_.busy_at && t < s_.busy_at + s_.busy_for; }
  // The program's own stall: nothing reaches it and it takes no step meanwhile.
  bool ownStalled(double t) const { return t >= stall_from_ && t < stall_to_; }
  // The overlap of [a, b] with the program's stall, 0 if they do not meet. The limits are checked
  // on elapsed time less this. With a stall from 2.0 to 3.5, a = 1.0 and b = 3.0 give 3.0 - 2.0 =
  // 1.0 s.
  double stalledWithin(double a, double b) const
  {
    return std::max(0.0, std::min(b, stall_to_) - std::max(a, stall_from_));
  }
  bool serverStopped(double t) const { return t >= s_.server_stop_at && t < s_.server_stop_at + s_.server_stop_for; }
  bool serverDead(double t) const { return t >= s_.server_die_at; }
  void serverList(double now);
  void endGoal(double now, int g, std::uint8_t status);
  void preemptCallback(double now, int g);
  void stopExecution(double now, int g);
  void execute(double now, int g);
  void handleServer(const Event& e);

  // The controller.
  bool controllerRuns(const Event& e);
  bool controllerStalled(double t) const { return t >= s_.ctrl_stall_at && t < s_.ctrl_stall_at + s_.ctrl_stall_for; }
  bool controllerDead(double t) const { return t >= s_.ctrl_die_at && t < s_.ctrl_die_at + s_.ctrl_restart_after; }
  void controllerList(double now);
  void controllerEnd(double now, int cg, std::uint8_t status, int code);
  void handleController(const Event& e);

  void jointSample(double now, Channel ch, SupervisionCore::ArmSource source);
  void handleWorld(const Event& e);
  void handleDelivery(const Event& e);
  void doStep(double now);
  void carryOut(double now, const Actions& act);
  void probe(double now, bool server);
  int controllerIndex(const std::string& id) const;

  // The groups' narrow fields at their ends and starts, beside each other's,
  // where they pack without padding.
  const Scenario s_;
  Rng rng_;
  std::string trace_, violation_;
  std::priority_queue<Event, std::vector<Event>, Later> queue_;
  std::uint64_t seq_ = 0;
  // The latest delivery time given out on each channel; deliver() keeps a channel in order with
  // it.
  double chan_last_[ch_count];
  std::vector<std::string> ids_;  // 0 the program's goal, 1 the other client's, then the controller goals
  bool record_;
  bool chain_ = false;

  // Set when the core has ended or the time cap is reached. From then on deliveries are dropped
  // and the periodic events no longer renew themselves, so the queue can run dry.
  bool ended_ = false;
  bool client_returned_ = false;
  int cancels_ = 0;
  SupervisionCore core_;
  // The time of the step the core asked for, kNever if it asked for none; run() steps at this time
  // or at the next tick, whichever is earlier.
  double next_at_ = 0.0;
  double last_cancel_ = -1.0;
  double left_waiting_at_ = -1.0, returned_phase_at_ = -1.0;
  // The latest time the wait may last by the documented deadline. It is only ever raised, as
  // evidence of a trajectory comes in.
  double deadline_bound_ = 0.0;
  double stall_from_ = kNever, stall_to_ = kNever;
  Phase phase_ = Phase::waiting;

  // Indices into sg_: the goal the execute thread runs and the one that waits for it, -1 for none.
  // A goal that ends frees current_, and a waiting one is taken after that.
  int current_ = -1, next_ = -1;
  // Raised whenever an execution starts, is stopped or is suspended. Queued events cannot be
  // removed, so this makes the old s_exec_done void instead.
  int exec_gen_ = 0;
  ServerGoal sg_[2];
  std::vector<Event> held_;  // the server's events while it is stopped
  double exec_left_ = -1.0;  // no controller: the execution's time left when the server was stopped

  std::vector<ControllerGoal> cg_;
  double stuck_q_[kJoints] = {};
  // c_gen_ does for c_traj_done what exec_gen_ does for s_exec_done.
  int c_active_ = -1, c_gen_ = 0;
  int ghost_ = -1;  // a restarted controller lists this goal as RECALLING
  bool c_died_ = false;
  bool stuck_taken_ = false;

  bool claimed_ = false;  // the core ended positive or confirmed: the motion's arm must not move after
  bool started_after_end_ = false;
  Segment arm_;
  // Set only after run()'s main loop, together with claimed_, so account() measures nothing
  // before.
  double end_at_ = kNever;
  double moved_after_end_ = 0.0, window_moved_ = 0.0, arm_stopped_at_ = 0.0;
};

// After a positive or confirmed end, judged by the programs' own measure of a
// standing joint: no trajectory of the motion may start, and in no `settle`
// window may the motion's arm move by more than `still_tolerance` (a creep
// slower than that stands, as the core counts it).
void World::account(double until)
{
  // Called just before a segment is replaced and once at the very end, so each segment is measured
  // once, over the part of it that lies after the core's end. A hold and another client's motion
  // do not count.
  if (!claimed_ || until <= end_at_ || arm_.owner != 0 || arm_.kind == Segment::hold)
    return;
  const double from = std::max(arm_.t0, end_at_);
  const double to = std::min(until, arm_.end());
  if (to <= from)
    return;
  // A trajectory that was already under way at the end is judged by its movement alone; one that
  // starts later breaks the rule by itself.
  if (arm_.kind == Segment::traj && arm_.t0 > end_at_)
    started_after_end_ = true;
  const Limits L;
  double a[kJoints], b[kJoints];
  arm_.at(from, a);
  arm_.at(to, b);
  for (int j = 0; j < kJoints; ++j)
    moved_after_end_ = std::max(moved_after_end_, std::fabs(b[j] - a[j]));
  // Slides a window of L.settle over the segment in steps of 10 ms and keeps the largest change of
  // any joint. Within a segment a joint never turns back, so the difference between the window's
  // two ends is its full movement there.
  for (int k = 0; from + 0.01 * k < to; ++k)
  {
    const double w = from + 0.01 * k;
    arm_.at(w, a);
    arm_.at(std::min(w + L.settle, to), b);
    for (int j = 0; j < kJoints; ++j)
      window_moved_ = std::max(window_moved_, std::fabs(b[j] - a[j]));
  }
}

void World::setSegment(double now, Segment::Kind kind, int owner, double dur, const double* p)
{
  // Must come first: account() reads the segment that the lines below overwrite.
  account(now);
  // The program's motion ends here, either cut off now or earlier at its own planned end.
  if (arm_.owner == 0 && arm_.kind != Segment::hold)
    arm_stopped_at_ = std::max(arm_stopped_at_, std::min(now, arm_.end()));
  // The position is copied out before kind, t0 and dur change, since at() depends on them.
  // Starting the new segment from it keeps the arm's path free of jumps.
  double q[kJoints];
  arm_.at(now, q);
  arm_.kind = kind;
  arm_.owner = kind == Segment::hold ? -1 : owner;
  arm_.t0 = now;
  arm_.dur = dur;
  std::copy(q, q + kJoints, arm_.q0);
  // A hold passes no target; q1 then keeps its old values, which at() and velocity() ignore for a
  // hold.
  if (p)
    std::copy(p, p + kJoints, arm_.q1);
  note(now, "world: arm %s%s for %.3f s", kind == Segment::hold ? "holds" : kind == Segment::traj ? "moves" : "decelerates",
       owner == 1 ? " (another client's motion)" : "", dur);
}

// --- move_group ---------------------------------------------------------------

bool World::serverRuns(const Event& e)
{
  // Decides whether move_group can handle the event now. A dead node loses it, a stopped one keeps
  // it in held_ until SIGCONT, and a busy one puts callbacks off to the end of the busy time. The
  // execute thread's own events still run while the node is busy.
  if (serverDead(e.t))
    return false;
  if (serverStopped(e.t))
  {
    held_.push_back(e);
    return false;
  }
  const bool callback = e.kind == Ev::s_goal_in || e.kind == Ev::s_cancel_in || e.kind == Ev::s_stop_in ||
                        e.kind == Ev::s_ctrl_result_in;
  if (callback && serverBusy(e.t))
  {
    Event later = e;
    later.t = s_.busy_at + s_.busy_for;
    push(later);
    return false;
  }
  return true;
}

void World::serverList(double now)
{
  // Lists the goals move_group knows: those still running and those that ended less than
  // kListedFor ago. A goal that ended at 10.0 s is last listed just before 15.0 s.
  Event e = make(now, Ev::d_server_status);
  for (int g = 0; g < 2; ++g)
    if (sg_[g].exists && (isRunning(sg_[g].status) || now - sg_[g].terminal_at < kListedFor))
      e.e[e.n++] = Entry{ static_cast<std::uint8_t>(g), sg_[g].status };
  deliver(now, e, ch_server_status);
}

void World::endGoal(double now, int g, std::uint8_t status)
{
  ServerGoal& x = sg_[g];
  // A goal ends once. A late event, such as s_exec_stopped for a goal that has ended meanwhile,
  // changes nothing.
  if (!isRunning(x.status))
    return;
  x.status = status;
  x.terminal_at = now;
  x.planning = x.executing = false;
  note(now, "world: move_group ends %s %s", ids_[g].c_str(), statusName(status));
  // The list and the result go out on separate channels, so the program may see them in either
  // order.
  serverList(now);
  Event r = make(now, Ev::d_server_result, g, status);
  deliver(now, r, ch_server_result);
  // Only the program's own goal has an action client that waits in move().
  if (g == 0)
    deliver(now, make(now, Ev::client_result), ch_client);
  // A recalled goal was never current, so this leaves the running one alone. If one is waiting,
  // the execute thread takes it a millisecond later.
  if (current_ == g)
  {
    current_ = -1;
    if (next_ >= 0)
      at(now + 0.001, Ev::s_take);
  }
}

void World::preemptCallback(double now, int g)
{
  // An execution is stopped at once, while a plan only gets its flag, which s_plan_done reads when
  // planning is over. With the lost_preempt fault the flag is not set for the program's goal: it
  // stays PREEMPTING but goes on to execute.
  ServerGoal& x = sg_[g];
  if (x.executing)
    stopExecution(now, g);
  else if (x.planning && !((s_.faults & kLostPreempt) && g == 0))
    x.preempt = true;
}

void World::stopExecution(double now, int g)
{
  ServerGoal& x = sg_[g];
  // Cleared before the goal ends, so that the controller's result or the monitor's timeout, if it
  // comes in between, no longer finds an execution to end.
  x.executing = false;
  if (chain_)
  {
    const int cg = x.cg;
    note(now, "world: move_group cancels %s", ids_[cg].c_str());
    at(now + lat(), Ev::c_cancel_in, cg);
    Event seen = make(now, Ev::d_ctrl_cancel, cg);
    deliver(now, seen, ch_ctrl_cancel);
    // The goal ends 1 to 11 ms later without waiting for the controller, so it can be PREEMPTED
    // while the arm still decelerates, or even before the cancel has arrived.
    at(now + 0.001 + 0.01 * rng_.uniform(), Ev::s_exec_stopped, g);
    return;
  }
  // The stand-in and MoveIt's fake controllers leave the arm where it got to.
  ++exec_gen_;
  exec_left_ = -1.0;
  holdArm(now);
  endGoal(now, g, kPreempted);
}

void World::execute(double now, int g)
{
  ServerGoal& x = sg_[g];
  x.executing = true;
  const double duration = g == 0 ? s_.duration : s_.other_duration;
  if (chain_)
  {
    ControllerGoal c;
    c.owner = g;
    c.duration = duration;
    // The next free index in ids_. cg_ is resized with ids_ so that both keep using the same index
    // for one goal. The number in the id is one less than the index: the first controller goal has
    // index 2 and is called ctrl-1.
    x.cg = static_cast<int>(ids_.size());
    char id[24];
    std::snprintf(id, sizeof(id), "ctrl-%d", static_cast<int>(ids_.size()) - 1);
    ids_.push_back(id);
    cg_.resize(ids_.size());
    cg_[x.cg] = c;
    note(now, "world: move_group sends %s (%.3f s) for %s", id, duration, ids_[g].c_str());
    at(now + lat(), Ev::c_goal_in, x.cg);
    // The program's view of the goal message travels on its own channel and can be lost, while the
    // goal itself still reaches the controller.
    Event seen = make(now, Ev::d_ctrl_goal, x.cg);
    seen.x = duration;
    deliver(now, seen, ch_ctrl_goal);
    // Names the controller goal as well, so the timeout fits only this execution. For a motion of
    // 2 s it comes 2.9 s after the sending.
    at(now + 1.2 * duration + 0.5, Ev::s_monitor, g, x.cg);
    return;
  }
  moveArm(now, g, duration);
  at(now + duration, Ev::s_exec_done, g, ++exec_gen_);
  if (s_.platform == Platform::fake_controllers)
  {
    Event path = make(now, Ev::d_executed);
    path.x = duration;
    deliver(now, path, ch_executed);
  }
}

void World::handleServer(const Event& e)
{
  const double now = e.t;
  if (e.kind == Ev::s_status_tick)
  {
    // Renewed before the checks, so the timer outlives a stop or a busy spell; only the list
    // itself is left out meanwhile.
    if (!ended_)
      at(now + s_.status_period, Ev::s_status_tick);
    if (!serverDead(now) && !serverStopped(now) && !serverBusy(now))
      serverList(now);
    return;
  }
  if (e.kind == Ev::s_joint_tick)
  {
    if (!ended_)
      at(now + s_.joint_period, Ev::s_joint_tick);
    // Not held back by a busy server, unlike the status list above.
    if (!serverDead(now) && !serverStopped(now))
      jointSample(now, ch_arm_joint, SupervisionCore::ArmSource::joint_states);
    return;
  }
  if (!serverRuns(e))
    return;
  const int g = e.a;
  ServerGoal& x = sg_[g];
  switch (e.kind)
  {
    case Ev::s_goal_in:
      x.exists = true;
      x.status = kPending;
      note(now, "world: move_group receives %s", ids_[g].c_str());
      // One place to wait: a newer goal pushes out the pending one, which ends RECALLED without
      // having run.
      if (next_ >= 0)
        endGoal(now, next_, kRecalled);
      next_ = g;
      serverList(now);
      if (current_ >= 0)
      {
        if (sg_[current_].status == kActive)
          sg_[current_].status = kPreempting;
        // The list goes out before the callback, because outside the chain the callback can end
        // the goal at once and the PREEMPTING status would never be shown.
        serverList(now);
        preemptCallback(now, current_);
      }
      else
        at(now + (g == 0 ? s_.queue_delay : 0.001), Ev::s_take);
      break;
    case Ev::s_take:
    {
      // A take can find nothing to do, for instance when two goals came before the first take:
      // each scheduled one, and the first take has already emptied next_ or filled current_.
      if (next_ < 0 || current_ >= 0)
        break;
      const int t = next_;
      next_ = -1;
      current_ = t;
      ServerGoal& y = sg_[t];
      // Only the status tells of the earlier cancel. The preempt flag stays false, so s_plan_done
      // goes on to execute() for this goal.
      y.status = y.status == kRecalling ? kPreempting : kActive;
      y.planning = true;
      y.plan_start = now;
      note(now, "world: move_group takes %s (%s), plans", ids_[t].c_str(), statusName(y.status));
      serverList(now);
      at(now + (t == 0 ? s_.plan_time : s_.other_plan), Ev::s_plan_done, t);
      break;
    }
    case Ev::s_cancel_in:
      note(now, "world: move_group receives the cancel of %s (%s)", ids_[g].c_str(), statusName(x.status));
      // A cancel that overtakes its goal has no effect here; the goal is later received as
      // PENDING.
      if (!x.exists)
        break;
      // In the states not named here a cancel does nothing, so a repeated one neither sets the
      // flag nor stops an execution that began after the first.
      if (x.status == kPending)
      {
        x.status = kRecalling;
        serverList(now);
      }
      else if (x.status == kActive)
      {
        x.status = kPreempting;
        serverList(now);
        preemptCallback(now, g);
      }
      break;
    case Ev::s_stop_in:
      // A goal that is still planning is left alone, and its execution will start as if stop() had
      // not been called.
      if (current_ >= 0 && sg_[current_].executing)
      {
        note(now, "world: move_group's stop() ends the execution of %s", ids_[current_].c_str());
        stopExecution(now, current_);
      }
      break;
    case Ev::s_ctrl_result_in:
    {
      const int cg = e.a;
      // Searches for the goal whose execution belongs to this controller goal. A result for an
      // execution that was stopped or timed out finds none. Any status other than SUCCEEDED or
      // PREEMPTED ends the goal ABORTED.
      for (int h = 0; h < 2; ++h)
        if (sg_[h].executing && sg_[h].cg == cg)
        {
          sg_[h].executing = false;
          endGoal(now, h, e.b == kSucceeded ? kSucceeded : e.b == kPreempted ? kPreempted : kAborted);
        }
      break;
    }
    case Ev::s_plan_done:
      if (!x.planning)
        break;
      x.planning = false;
      // A failed plan is looked at first, so it ends ABORTED even if a preempt came during
      // planning.
      if (g == 0 && s_.plan_fails)
        endGoal(now, g, kAborted);
      else if (x.preempt)
        endGoal(now, g, kPreempted);
      else
        execute(now, g);
      break;
    case Ev::s_exec_done:
      if (x.executing && e.b == exec_gen_)
        endGoal(now, g, kSucceeded);
      break;
    case Ev::s_exec_stopped:
      endGoal(now, g, kPreempted);
      break;
    case Ev::s_monitor:
      if (x.executing && x.cg == e.b)
      {
        note(now, "world: move_group's execution monitor times out %s", ids_[e.b].c_str());
        x.executing = false;
        at(now + lat(), Ev::c_cancel_in, e.b);
        // Ends the goal without waiting to see what the controller makes of the cancel.
        endGoal(now, g, kAborted);
      }
      break;
    default:
      break;
  }
}

// --- the controller -------------------------------------------------------------

bool World::controllerRuns(const Event& e)
{
  // A dead hardware node loses the event. A stalled one puts goals and cancels off to the end of
  // the stall, but c_traj_done still runs: the control loop goes on moving the arm while the
  // callbacks wait.
  if (controllerDead(e.t))
    return false;
  if ((e.kind == Ev::c_goal_in || e.kind == Ev::c_cancel_in) && controllerStalled(e.t))
  {
    Event later = e;
    later.t = s_.ctrl_stall_at + s_.ctrl_stall_for;
    push(later);
    return false;
  }
  return true;
}

void World::controllerList(double now)
{
  Event e = make(now, Ev::d_ctrl_status);
  // Lists only goals the controller has received. The limit of three leaves the fourth entry free
  // for the ghost below.
  for (std::size_t i = 2; i < cg_.size() && e.n < 3; ++i)
  {
    const ControllerGoal& c = cg_[i];
    if (c.known && (isRunning(c.status) || now - c.terminal_at < kListedFor))
      e.e[e.n++] = Entry{ static_cast<std::uint8_t>(i), c.status };
  }
  if (ghost_ >= 0 && e.n < 4)
    e.e[e.n++] = Entry{ static_cast<std::uint8_t>(ghost_), kRecalling };
  deliver(now, e, ch_ctrl_status);
}

void World::controllerEnd(double now, int cg, std::uint8_t status, int code)
{
  ControllerGoal& c = cg_[cg];
  c.status = status;
  c.terminal_at = now;
  note(now, "world: the controller ends %s %s", ids_[cg].c_str(), statusName(status));
  controllerList(now);
  Event r = make(now, Ev::d_ctrl_result, cg, status);
  // A negative code makes handleDelivery() add an error text to the result.
  r.x = code;
  deliver(now, r, ch_ctrl_result);
  // move_group gets its own copy with its own latency, and the losses and delays of the program's
  // channels do not touch it.
  at(now + lat(), Ev::s_ctrl_result_in, cg, status);
  if (c_active_ == cg)
    c_active_ = -1;
}

void World::handleController(const Event& e)
{
  const double now = e.t;
  switch (e.kind)
  {
    case Ev::c_status_tick:
      if (!ended_)
        at(now + s_.status_period, Ev::c_status_tick);
      if (!controllerDead(now) && !controllerStalled(now))
        controllerList(now);
      return;
    case Ev::c_state_tick:
      if (!ended_)
        at(now + s_.state_period, Ev::c_state_tick);
      if (!controllerDead(now) && !controllerStalled(now))
        jointSample(now, ch_arm_ctrl, SupervisionCore::ArmSource::controller_state);
      return;
    default:
      break;
  }
  if (!controllerRuns(e))
    return;
  const int cg = e.a;
  // The reference stays valid through the switch: cg_ grows only in execute(), which nothing here
  // calls.
  ControllerGoal& c = cg_[cg];
  switch (e.kind)
  {
    case Ev::c_goal_in:
      if (c.known)
        break;
      c.known = true;
      // The old goal ends PREEMPTED without a deceleration; the new trajectory starts from where
      // the arm is at this moment.
      if (c_active_ >= 0)
        controllerEnd(now, c_active_, kPreempted, 0);
      c.status = kActive;
      c_active_ = cg;
      // Voids the c_traj_done of the goal that was replaced.
      ++c_gen_;
      note(now, "world: the controller accepts %s", ids_[cg].c_str());
      controllerList(now);
      // With this fault the program's goal is accepted, but the arm does not move and no end is
      // scheduled. The cancel below is ignored for it too.
      if ((s_.faults & kControllerNeverEnds) && c.owner == 0)
        break;
      moveArm(now, c.owner, c.duration);
      at(now + c.duration, Ev::c_traj_done, cg, c_gen_);
      break;
    case Ev::c_cancel_in:
      note(now, "world: the controller receives the cancel of %s (%s)", ids_[cg].c_str(), statusName(c.status));
      // Works for the active goal only, so a cancel that comes before its goal or after its end is
      // lost.
      if (c_active_ != cg || ((s_.faults & kControllerNeverEnds) && c.owner == 0))
        break;
      ++c_gen_;
      // The arm needs stop_time to stand still, but the goal is reported PREEMPTED right away. A
      // terminal status therefore does not mean that the arm has stopped.
      stopArm(now, s_.stop_time);
      controllerEnd(now, cg, kPreempted, 0);
      break;
    case Ev::c_traj_done:
      if (c_active_ == cg && e.b == c_gen_)
        controllerEnd(now, cg, kSucceeded, 0);
      break;
    default:
      break;
  }
}

// --- the arm's sources, faults, the program ---------------------------------------

void World::jointSample(double now, Channel ch, SupervisionCore::ArmSource source)
{
  Event e = make(now, Ev::d_arm, static_cast<int>(source));
  e.x = now;
  // The joint stall and the stuck stamp belong to joint_states; samples of the controller's state
  // never suffer from them.
  if (source == SupervisionCore::ArmSource::joint_states)
  {
    if (now >= s_.joint_stall_at && now < s_.joint_stall_at + s_.joint_stall_for)
      return;
    if (now >= s_.stamp_stuck_at)
    {
      // Positions are taken once and then repeated with the same stamp, so the samples keep
      // arriving but show an arm that seems to stand, whatever the true arm does.
      if (!stuck_taken_)
      {
        armNow(s_.stamp_stuck_at, stuck_q_);
        stuck_taken_ = true;
      }
      e.x = s_.stamp_stuck_at;
      std::copy(stuck_q_, stuck_q_ + kJoints, e.q);
      deliver(now, e, ch);
      return;
    }
  }
  armNow(now, e.q);
  deliver(now, e, ch);
}

void World::handleWorld(const Event& e)
{
  const double now = e.t;
  switch (e.kind)
  {
    case Ev::j_tick:
      if (!ended_)
        at(now + s_.joint_period, Ev::j_tick);
      // On the chain the joint states come from the hardware node and stop when it is dead; with
      // fake controllers their source is unaffected.
      if (!chain_ || !controllerDead(now))
        jointSample(now, ch_arm_joint, SupervisionCore::ArmSource::joint_states);
      break;
    case Ev::server_sigstop:
      note(now, "world: move_group is stopped (SIGSTOP)");
      // On the chain the controller is a node of its own, so the arm moves on while move_group is
      // stopped.
      if (!chain_ && current_ >= 0 && sg_[current_].executing && arm_.kind != Segment::hold)
      {
        // The execution is move_group's own: it stands with it.
        exec_left_ = arm_.kind == Segment::traj ? arm_.end() - now : -1.0;
        // The s_exec_done already queued was timed for a motion without a break; the new
        // generation voids it.
        ++exec_gen_;
        holdArm(now);
      }
      break;
    case Ev::server_sigcont:
    {
      note(now, "world: move_group continues (SIGCONT)");
      // Callbacks waited as messages and are handled now, while the execute thread's events keep
      // their distance. With a stop at 2.0 s and a continue at 5.0 s, a plan due at 2.5 s is done
      // at 5.5 s.
      const double shift = now - s_.server_stop_at;
      for (Event h : held_)
      {
        const bool callback = h.kind == Ev::s_goal_in || h.kind == Ev::s_cancel_in || h.kind == Ev::s_stop_in ||
                              h.kind == Ev::s_ctrl_result_in;
        h.t = callback ? now : h.t + shift;
        push(h);
      }
      held_.clear();
      // The execution goes on for the time it had left. moveArm() draws new targets, so it is the
      // duration that is resumed, not the old path.
      if (exec_left_ > 0.0 && current_ >= 0 && sg_[current_].executing)
      {
        moveArm(now, current_, exec_left_);
        at(now + exec_left_, Ev::s_exec_done, current_, exec_gen_);
      }
      exec_left_ = -1.0;
      break;
    }
    case Ev::server_die:
      note(now, "world: move_group is killed");
      held_.clear();
      if (!chain_)
        holdArm(now);
      break;
    case Ev::ctrl_die:
      note(now, "world: the hardware node dies");
      // A goal is left over as a ghost only if the node comes back; one that stays dead publishes
      // no lists.
      if (c_active_ >= 0 && s_.ctrl_restart_after < kNever)
        ghost_ = c_active_;
      c_active_ = -1;
      ++c_gen_;
      holdArm(now);
      break;
    case Ev::ctrl_back:
      note(now, "world: the hardware node is back");
      break;
    case Ev::other_send:
    {
      note(now, "world: another client sends %s", ids_[1].c_str());
      at(now + lat(), Ev::s_goal_in, 1);
      Event seen = make(now, Ev::d_other_goal);
      deliver(now, seen, ch_other_goal);
      break;
    }
    case Ev::interrupt:
      if (!ended_)
      {
        note(now, "world: SIGINT");
        Event i = make(now, Ev::d_interrupt);
        // A signal is not a message: it bypasses deliver(), so it cannot be lost or delayed by the
        // network's faults. If the program is stalled, run() still puts it off.
        push(i);
      }
      break;
    case Ev::forged_server:
    {
      note(now, "world: a forged burst for %s: %s (parts %d)", ids_[0].c_str(), statusName(s_.forged_server_status),
           s_.forged_server_parts);
      Event list = make(now, Ev::d_server_status);
      list.e[list.n++] = Entry{ 0, s_.forged_server_status };
      // The parts are bits: 1 for a list at once, 2 for a result, 4 for a second list 20 ms later.
      // So 5 means two lists with no result between them, and 3 a list and its result.
      if (s_.forged_server_parts & 1)
        deliver(now, list, ch_server_status, true);
      if (s_.forged_server_parts & 2)
      {
        deliver(now + 0.001, make(now, Ev::d_server_result, 0, s_.forged_server_status), ch_server_result, true);
        deliver(now + 0.001, make(now, Ev::client_result), ch_client, true);
      }
      if (s_.forged_server_parts & 4)
        deliver(now + 0.02, list, ch_server_status, true);
      break;
    }
    case Ev::forged_ctrl:
    {
      // Aims at the newest controller goal of the program's motion. If there is none yet, the
      // burst is given up and not repeated.
      int cg = -1;
      for (std::size_t i = 2; i < cg_.size(); ++i)
        if (cg_[i].owner == 0)
          cg = static_cast<int>(i);
      if (cg < 0)
        break;
      note(now, "world: a forged burst for %s: %s (parts %d)", ids_[cg].c_str(), statusName(s_.forged_ctrl_status),
           s_.forged_ctrl_parts);
      Event list = make(now, Ev::d_ctrl_status);
      list.e[list.n++] = Entry{ static_cast<std::uint8_t>(cg), s_.forged_ctrl_status };
      if (s_.forged_ctrl_parts & 1)
        deliver(now, list, ch_ctrl_status, true);
      if (s_.forged_ctrl_parts & 2)
      {
        Event r = make(now, Ev::d_ctrl_result, cg, s_.forged_ctrl_status);
        r.x = s_.forged_ctrl_status == kAborted ? -4 : 0;
        deliver(now + 0.001, r, ch_ctrl_result, true);
        // move_group's controller handle takes it as well.
        at(now + lat(), Ev::s_ctrl_result_in, cg, s_.forged_ctrl_status);
      }
      if (s_.forged_ctrl_parts & 4)
        deliver(now + 0.02, list, ch_ctrl_status, true);
      if (s_.forged_ctrl_every > 0.0 && !ended_)
        at(now + s_.forged_ctrl_every, Ev::forged_ctrl);
      break;
    }
    case Ev::client_result:
      // The first result wins, real or forged, because move() can return only once.
      if (!client_returned_)
      {
        client_returned_ = true;
        note(now, "world: move() returns");
        if (!ended_)
          push(make(now, Ev::d_returned));
      }
      break;
    default:
      break;
  }
}

int World::controllerIndex(const std::string& id) const
{
  // The first two ids are the server's goals, which no controller goal may be taken for. An id the
  // world did not create gives -1.
  for (std::size_t i = 2; i < ids_.size(); ++i)
    if (ids_[i] == id)
      return static_cast<int>(i);
  return -1;
}

void World::handleDelivery(const Event& e)
{
  // Each piece of evidence goes to the core at the time it arrives, and doStep() at the bottom
  // follows at once. Evidence that comes after the end is dropped.
  if (ended_)
    return;
  const double now = e.t;
  switch (e.kind)
  {
    case Ev::d_own_goal:
      note(now, "core <- ownGoal %s", ids_[0].c_str());
      core_.ownGoal(now, ids_[0]);
      break;
    case Ev::d_server_status:
    case Ev::d_ctrl_status:
    {
      std::vector<GoalReport> list(e.n);
      for (int i = 0; i < e.n; ++i)
      {
        list[i].id = ids_[e.e[i].id];
        list[i].status = e.e[i].status;
      }
      if (e.kind == Ev::d_server_status)
      {
        if (record_)
          note(now, "core <- serverStatus %s", listText(e).c_str());
        core_.serverStatus(now, list);
      }
      else
      {
        if (record_)
          note(now, "core <- controllerStatus %s", listText(e).c_str());
        core_.controllerStatus(now, list);
      }
      break;
    }
    case Ev::d_server_result:
    case Ev::d_ctrl_result:
    {
      GoalReport r;
      r.id = ids_[e.a];
      r.status = static_cast<std::uint8_t>(e.b);
      if (e.kind == Ev::d_server_result)
      {
        note(now, "core <- serverResult %s %s", r.id.c_str(), statusName(r.status));
        core_.serverResult(now, r);
      }
      else
      {
        note(now, "core <- controllerResult %s %s (%d)", r.id.c_str(), statusName(r.status), static_cast<int>(e.x));
        core_.controllerResult(now, r, static_cast<int>(e.x), e.x < 0 ? "PATH_TOLERANCE_VIOLATED" : "");
      }
      break;
    }
    case Ev::d_executed:
      note(now, "core <- executedPath %.3f s", e.x);
      // The bound grows from the moment the path is seen. A path of 2 s seen at 4.0 s allows the
      // wait until 4.0 + 3.0 + 10.0 = 17.0 s.
      deadline_bound_ = std::max(deadline_bound_, now + 1.5 * e.x + 10.0);
      core_.executedPath(now, e.x);
      break;
    case Ev::d_ctrl_goal:
      note(now, "core <- controllerGoal %s %.3f s", ids_[e.a].c_str(), e.x);
      deadline_bound_ = std::max(deadline_bound_, now + 1.5 * e.x + 10.0);
      core_.controllerGoal(now, ids_[e.a], e.x);
      break;
    case Ev::d_ctrl_cancel:
      note(now, "core <- controllerCancel %s", ids_[e.a].c_str());
      core_.controllerCancel(now, ids_[e.a]);
      break;
    case Ev::d_server_cancel:
      note(now, "core <- serverCancel %s", ids_[0].c_str());
      core_.serverCancel(now, ids_[0]);
      break;
    case Ev::d_other_goal:
      note(now, "core <- otherClientGoal");
      core_.otherClientGoal(now);
      break;
    case Ev::d_arm:
    {
      if (record_)
        note(now, "core <- armSample %s stamp %.3f q0 %.7f", e.a ? "joint_states" : "controller_state", e.x, e.q[0]);
      JointSample sample;
      sample.stamp = e.x;
      sample.positions.assign(e.q, e.q + kJoints);
      core_.armSample(now, static_cast<SupervisionCore::ArmSource>(e.a), sample);
      break;
    }
    case Ev::d_probe:
      note(now, "core <- probeAnswer %s %s (asked at %.3f)", e.a ? "server" : "controller",
           e.b ? "answered" : "no answer", e.x);
      core_.probeAnswer(now, e.a != 0, e.b != 0, e.x);
      break;
    case Ev::d_returned:
      note(now, "core <- callReturned");
      core_.callReturned(now);
      // Happens once, as stall_from_ is then no longer kNever. It starts a microsecond later, so
      // the step right after callReturned() still belongs to the running program.
      if (s_.own_stall_after_return > 0.0 && stall_from_ >= kNever)
      {
        stall_from_ = now + 1e-6;
        stall_to_ = now + s_.own_stall_after_return;
        note(now, "world: the program stalls for %.3f s", s_.own_stall_after_return);
      }
      break;
    case Ev::d_interrupt:
      note(now, "core <- interrupt");
      core_.interrupt(now);
      break;
    default:
      break;
  }
  doStep(now);
}

void World::probe(double now, bool server)
{
  Event e = make(now, Ev::d_probe, server ? 1 : 0);
  e.x = now;
  bool answered = true;
  // An answer, or a refusal by a dead node, takes 1 to 11 ms. A busy server and a stalled
  // controller answer like healthy ones.
  double t = now + 0.001 + 0.01 * rng_.uniform();
  if (server)
  {
    if (serverDead(now))
      answered = false;
    else if (serverStopped(now))
    {
      // A stopped server answers only if it continues within 1 s of the question; otherwise the
      // probe gives up after that second. With a stop from 3.0 to 4.5 s, a probe at 3.2 fails at
      // 4.2, and one at 3.8 is answered at 4.502.
      const double cont = s_.server_stop_at + s_.server_stop_for;
      answered = cont < now + 1.0;
      t = answered ? cont + 0.002 : now + 1.0;
    }
  }
  else if (controllerDead(now))
    answered = false;
  e.b = answered ? 1 : 0;
  e.t = t;
  push(e);
}

void World::carryOut(double now, const Actions& act)
{
  if (act.cancel)
  {
    // Counts the core's decisions to cancel, not the messages, of which one decision may send
    // several or none.
    ++cancels_;
    const std::string server_id = core_.serverGoalId();
    double t;
    // The server's goal is cancelled only once the core has learned its id.
    if (server_id == ids_[0])
    {
      if (sent(now, &t))
        at(t, Ev::s_cancel_in, 0);
      // The program sees its cancel on the topic as a separate message, so it may see one that
      // never reached the server, or miss one that did.
      deliver(now, make(now, Ev::d_server_cancel), ch_server_cancel);
    }
    for (const std::string& id : core_.controllerGoalIds())
    {
      const int cg = controllerIndex(id);
      if (cg < 0)
        continue;
      if (sent(now, &t))
        at(t, Ev::c_cancel_in, cg);
      deliver(now, make(now, Ev::d_ctrl_cancel, cg), ch_ctrl_cancel);
    }
  }
  double t;
  if (act.stop && sent(now, &t))
    at(t, Ev::s_stop_in);
  if (act.probe_server)
    probe(now, true);
  // Outside the chain there is no controller node to ask.
  if (act.probe_controller && chain_)
    probe(now, false);
}

void World::doStep(double now)
{
  const Phase before = phase_;
  const Actions act = core_.step(now);
  phase_ = core_.phase();
  // A time that is not in the future becomes kNever, or run() would step at the same instant
  // forever. The next tick still steps the core.
  next_at_ = act.next > now ? act.next : kNever;
  if (record_ && (act.cancel || act.stop || act.probe_server || act.probe_controller || phase_ != before))
    note(now, "core.step: phase %s%s%s%s%s", phase_ == Phase::waiting ? "waiting" : phase_ == Phase::returned ?
         "returned" : phase_ == Phase::stopping ? "stopping" : "ended", act.cancel ? " cancel" : "",
         act.stop ? " stop" : "", act.probe_server ? " probe_server" : "", act.probe_controller ? " probe_controller" : "");
  const Limits L;
  // The time of the program's own stall is credited to the core here and in the checks below,
  // because it could take no step meanwhile. The 1e-9 absorbs rounding.
  if (before == Phase::waiting && phase_ != Phase::waiting)
  {
    left_waiting_at_ = now;
    // I4: the documented deadline, from the trajectory last seen (else from the plan).
    if (core_.ending() == Ending::overdue || phase_ == Phase::stopping)
      if (now > deadline_bound_ + stalledWithin(0.0, now) + kTick + 1e-9)
        fail(now, "the wait for the motion went past its deadline");
  }
  if (phase_ == Phase::returned && returned_phase_at_ < 0.0)
    returned_phase_at_ = now;
  // confirm_within while the server talks; a busy server's confirming status list may take up to stop_bound.
  if (before == Phase::returned && phase_ != Phase::returned &&
      now - returned_phase_at_ - stalledWithin(returned_phase_at_, now) > L.stop_bound + kTick + 1e-9)
    fail(now, "move() returned and the core neither confirmed nor stopped within stop_bound");
  if (phase_ == Phase::stopping)
  {
    // I2: the cancels go out at the stop's start and every stop_again after it.
    if (act.cancel)
      last_cancel_ = now;
    // last_cancel_ still holds an older time, or -1, if the step that began the stop asked for no
    // cancel.
    if (last_cancel_ < core_.stopStartedAt() - 1e-9)
      fail(now, "stopping without the cancels at the stop's start");
    else if (now - last_cancel_ - stalledWithin(last_cancel_, now) > L.stop_again + kTick + 1e-9)
      fail(now, "stopping with no cancel for longer than stop_again");
  }
  // Must come before ended_ is set, since deliver() drops everything after that and the last
  // step's cancels would not be seen as sent.
  carryOut(now, act);
  if (phase_ == Phase::ended)
  {
    ended_ = true;
    // Negative if the core ended without ever stopping the motion; then no stop rule applies.
    if (core_.stopStartedAt() >= 0.0)
    {
      // I4: the stop's bound; I2 up to the end.
      if (core_.finishedAt() - core_.stopStartedAt() - stalledWithin(core_.stopStartedAt(), core_.finishedAt()) >
          L.stop_bound + kTick + 1e-9)
        fail(now, "the stop lasted longer than stop_bound");
      const double since = std::max(last_cancel_, core_.stopStartedAt());
      if (now - since - stalledWithin(since, now) > L.stop_again + kTick + 1e-9)
        fail(now, "stopping with no cancel for longer than stop_again before the end");
    }
  }
}

Outcome World::run()
{
  const Limits L;
  SupervisionCore::Setup setup;
  setup.controller_visible = chain_;
  // On the chain the joint states come from the hardware node, the controller's own.
  setup.joint_states_from_controller_node = chain_;
  setup.joints = kJoints;
  setup.planned = s_.planned;
  core_.begin(0.0, setup);
  // The first bound, before any trajectory is seen. A planned duration of 0 stands for unknown and
  // is replaced by the longest motion allowed.
  deadline_bound_ = 1.5 * (s_.planned > 0.0 ? s_.planned : L.longest_motion) + L.start_margin;
  if (record_)
    note(0.0, "scenario: %s", describe(s_).c_str());

  // If the goal never goes out, move() returns straight away at send_at.
  if (s_.goal_sent)
  {
    at(s_.send_at + lat(), Ev::s_goal_in, 0);
    // The node's own goal message reaches its own subscription within the process.
    push(make(s_.send_at + 0.0005, Ev::d_own_goal));
  }
  else
    at(s_.send_at, Ev::client_result);
  // Each periodic source starts at a random point of its period, so that the order in which their
  // messages meet differs between sequences.
  at(rng_.range(0.0, s_.status_period), Ev::s_status_tick);
  if (s_.platform == Platform::stand_in)
    at(rng_.range(0.0, s_.joint_period), Ev::s_joint_tick);
  else
    at(rng_.range(0.0, s_.joint_period), Ev::j_tick);
  if (chain_)
  {
    at(rng_.range(0.0, s_.status_period), Ev::c_status_tick);
    at(rng_.range(0.0, s_.state_period), Ev::c_state_tick);
  }
  if (s_.server_stop_at < kNever)
  {
    at(s_.server_stop_at, Ev::server_sigstop);
    if (s_.server_stop_for < kNever)
      at(s_.server_stop_at + s_.server_stop_for, Ev::server_sigcont);
  }
  if (s_.server_die_at < kNever)
    at(s_.server_die_at, Ev::server_die);
  if (s_.ctrl_die_at < kNever)
  {
    at(s_.ctrl_die_at, Ev::ctrl_die);
    if (s_.ctrl_restart_after < kNever)
      at(s_.ctrl_die_at + s_.ctrl_restart_after, Ev::ctrl_back);
  }
  if (s_.other_at < kNever)
    at(s_.other_at, Ev::other_send);
  if (s_.interrupt_at < kNever)
    at(s_.interrupt_at, Ev::interrupt);
  if (s_.forged_server_at < kNever)
    at(s_.forged_server_at, Ev::forged_server);
  if (s_.forged_ctrl_at < kNever)
    at(s_.forged_ctrl_at, Ev::forged_ctrl);
  if (s_.own_stall_at < kNever)
  {
    stall_from_ = s_.own_stall_at;
    stall_to_ = s_.own_stall_at + s_.own_stall_for;
  }

  // The core steps at every tick, at its `next`, and after every piece of evidence.
  std::uint64_t tick = 0;
  while (!ended_)
  {
    // Computed from the count instead of added up, so rounding errors do not pile up over a long
    // run.
    const double t_tick = static_cast<double>(tick) * kTick;
    const double t_step = std::min(t_tick, next_at_);
    // All events due by the step's time are handled before the step, so the core decides on
    // everything that has arrived. t_step stays fixed meanwhile, even if a delivery makes the core
    // ask for another time.
    while (!ended_ && !queue_.empty() && queue_.top().t <= t_step)
    {
      Event e = queue_.top();
      queue_.pop();
      if (e.kind >= Ev::d_own_goal && ownStalled(e.t))
      {
        // Taken in, in the order it came, once the program runs again.
        e.t = stall_to_;
        // Events are taken out in order and get rising seq numbers on the way back, so they keep
        // their order although all now have the same time.
        push(e);
        continue;
      }
      if (e.kind >= Ev::d_own_goal)
        handleDelivery(e);
      else if (e.kind <= Ev::s_joint_tick)
        handleServer(e);
      else if (e.kind <= Ev::c_state_tick)
        handleController(e);
      else
        handleWorld(e);
    }
    if (ended_)
      break;
    // A stalled program takes no step, and a step it had asked for is put off to the stall's end.
    // The ticks keep counting.
    if (ownStalled(t_step))
      next_at_ = std::max(next_at_, stall_to_);
    else
      doStep(t_step);
    // A step at the core's own time, say 1.252 s before the tick at 1.255 s, does not use up that
    // tick.
    if (t_step >= t_tick)
      ++tick;
    if (t_step > kCap)
    {
      fail(t_step, "the core has not ended after 600 s");
      break;
    }
  }

  // After the end the program sends nothing more; what it sent is still under way.
  end_at_ = core_.finishedAt() >= 0.0 ? core_.finishedAt() : kCap;
  // These two ends tell the user that the motion is over, so only they are held to rule I1. It
  // must be set before the loop below, where setSegment() makes account() measure.
  claimed_ = core_.ending() == Ending::returned || core_.outcome() == StopOutcome::server_ended;
  ended_ = true;
  while (!queue_.empty() && queue_.top().t <= end_at_ + kAfterEnd)
  {
    const Event e = queue_.top();
    queue_.pop();
    // The program is gone, so evidence for it is ignored; cancels, goals and results among the
    // other nodes still take effect and may still move the arm.
    if (e.kind >= Ev::d_own_goal)
      continue;
    if (e.kind <= Ev::s_joint_tick)
      handleServer(e);
    else if (e.kind <= Ev::c_state_tick)
      handleController(e);
    else
      handleWorld(e);
  }
  // Measures the last segment, which nothing has replaced.
  account(end_at_ + kAfterEnd);
  if (arm_.owner == 0 && arm_.kind != Segment::hold)
    arm_stopped_at_ = std::max(arm_stopped_at_, arm_.end());

  Outcome out;
  out.phase = core_.phase();
  out.ending = core_.ending();
  out.outcome = core_.outcome();
  out.ended_at = core_.endedAt();
  out.stop_started = core_.stopStartedAt();
  out.finished_at = core_.finishedAt();
  out.unconfirmed = core_.unconfirmed(end_at_);
  out.controller_ids = core_.controllerGoalIds();
  for (std::size_t i = 2; i < cg_.size(); ++i)
    if (cg_[i].owner == 1)
      out.other_controller_ids.push_back(ids_[i]);
  out.cancels = cancels_;
  out.moved_after_end = moved_after_end_;
  out.arm_stopped_at = arm_stopped_at_;
  // -1 as long as the goal has no terminal status, also if the server never received it.
  out.server_ended_at = isRunning(sg_[0].status) ? -1.0 : sg_[0].terminal_at;
  out.healthy = s_.faults == 0;

  // I1: a positive or confirmed end leaves the motion's own arm standing.
  if (claimed_ && (started_after_end_ || window_moved_ > L.still_tolerance))
  {
    char what[240];
    std::snprintf(what, sizeof(what),
                  "ended %s/%s while the motion could still move the arm: %s, %.6f rad after (%.6f rad within %.1f s)",
                  endingName(out.ending), out.outcome == StopOutcome::server_ended ? "server_ended" : "none",
                  started_after_end_ ? "a trajectory of the motion started after" : "the arm moved on", moved_after_end_,
                  window_moved_, L.settle);
    fail(end_at_, what);
  }
  // Liveness of a healthy sequence: a motion confirmed, an interrupt's stop confirmed.
  if (out.healthy && out.phase == Phase::ended)
  {
    // Without faults the core has no excuse: an interrupt must end with the server's end
    // confirmed, and anything else must end as returned.
    if (out.ending == Ending::interrupted && out.outcome != StopOutcome::server_ended)
      fail(end_at_, "a healthy interrupt ended unconfirmed");
    else if (out.ending != Ending::interrupted && out.ending != Ending::returned)
      fail(end_at_, std::string("a healthy motion ended ") + endingName(out.ending));
  }
  out.violation = violation_;
  out.trace = trace_;
  return out;
}

std::uint64_t envNumber(const char* name, std::uint64_t fallback)
{
  const char* value = std::getenv(name);
  if (!value || !*value)
    return fallback;
  // Base 0 accepts decimal and 0x numbers, so the seed can be given as runMany() prints it. Text
  // that is no number gives 0, not the fallback.
  return std::strtoull(value, nullptr, 0);
}
}  // namespace

const char* platformName(Platform platform)
{
  switch (platform)
  {
    case Platform::stand_in:
      return "stand_in";
    case Platform::fake_controllers:
      return "fake_controllers";
    case Platform::chain:
      return "chain";
  }
  return "unknown";
}

std::string faultNames(std::uint32_t faults)
{
  std::string names;
  // Joins the names in bit order: 0x24 has bits 2 and 5 and gives "duplicate+drop". No bit at all
  // gives "healthy".
  for (int i = 0; i < static_cast<int>(kFaultCount); ++i)
    if (faults & (1u << i))
      names += std::string(names.empty() ? "" : "+") + kFaultNames[i];
  return names.empty() ? "healthy" : names;
}

const char* interruptName(InterruptAt at)
{
  switch (at)
  {
    case InterruptAt::none:
      return "none";
    case InterruptAt::before_goal:
      return "before_goal";
    case InterruptAt::planning:
      return "planning";
    case InterruptAt::execution:
      return "execution";
    case InterruptAt::after_return:
      return "after_return";
  }
  return "unknown";
}

Scenario baseline(Platform platform)
{
  Scenario s;
  s.platform = platform;
  return s;
}

// Turns a seed into a scenario; the same platform and seed always give the same one. Each draw
// depends on those before it, so adding, removing or moving one changes the sequences that
// recorded seeds stand for.
Scenario generate(Platform platform, std::uint64_t seed)
{
  // Mixes the platform in, so that one seed gives different sequences on different platforms. The
  // + 1 keeps the multiplier from being 0.
  Rng r(seed ^ (0xA0761D6478BD642Full * (static_cast<std::uint64_t>(platform) + 1)));
  Scenario s = baseline(platform);
  s.seed = seed;
  const bool chain = platform == Platform::chain;
  // One in ten sequences has no known plan duration. In the others the true duration is within 20
  // % of the planned one.
  s.planned = r.chance(0.1) ? 0.0 : r.range(0.2, 8.0);
  s.duration = s.planned > 0.0 ? s.planned * r.range(0.8, 1.2) : r.range(0.2, 6.0);
  s.plan_time = r.chance(0.8) ? r.range(0.02, 1.0) : r.range(1.0, 5.0);
  s.plan_fails = r.chance(0.08);
  s.goal_sent = !r.chance(0.03);
  s.send_at = r.range(0.001, 0.05);
  s.stop_time = r.chance(0.2) ? 3.0 : 0.5;
  s.latency = r.range(0.0005, 0.003);
  s.jitter = r.range(0.0, 0.003);
  s.joint_period = platform == Platform::fake_controllers ? r.range(0.02, 0.1) : 0.02;

  if (r.chance(0.6))
  {
    // One to three draws, which may hit the same fault twice. A chain-only fault is passed over on
    // other platforms, so a scenario can come out of here healthy after all.
    const int count = 1 + r.below(3);
    for (int i = 0; i < count; ++i)
    {
      // The program's own stall is drawn last (below), so that the draws of the
      // faults before it give the sequences they always gave.
      const std::uint32_t f = 1u << r.below(kFaultCount - 1);
      const bool chain_only = f == kForgedController || f == kControllerStall || f == kControllerDead ||
                              f == kControllerRestart || f == kControllerNeverEnds;
      if (!chain_only || chain)
        s.faults |= f;
    }
  }
  const std::uint32_t f = s.faults;
  if (f & kQueued)
    s.queue_delay = r.range(0.5, 5.0);
  if (f & kLongPlan)
    s.plan_time = r.range(5.0, 30.0);
  // The motion's expected timeline, for the faults' and the interrupt's times.
  const double t_plan = s.send_at + s.latency + s.queue_delay;
  // t_exec and t_return ignore the other faults, so they only aim the times below at the
  // interesting stretch. Sent at 0.03 s with 0.002 s latency, no queue, a plan of 0.5 s and a
  // motion of 2 s, the call is expected back at 2.542 s.
  const double t_exec = t_plan + s.plan_time;
  const double t_return = t_exec + (s.plan_fails ? 0.0 : s.duration) + 0.01;
  if (f & kForgedServer)
  {
    s.forged_server_at = r.range(s.send_at, t_return + 1.0);
    s.forged_server_status = r.chance(0.5) ? kSucceeded : r.chance(0.7) ? kAborted : kPreempted;
    const int parts[] = { 1, 2, 3, 5, 7 };
    s.forged_server_parts = parts[r.below(5)];
  }
  if (f & kForgedController)
  {
    s.forged_ctrl_at = r.range(t_exec, t_exec + s.duration + 0.5);
    s.forged_ctrl_status = r.chance(0.6) ? kAborted : kSucceeded;
    const int parts[] = { 1, 2, 3, 5, 7 };
    s.forged_ctrl_parts = parts[r.below(5)];
  }
  if (f & kDuplicate)
    s.p_dup = r.range(0.05, 0.3);
  if (f & kDelay)
  {
    s.p_delay = r.range(0.05, 0.3);
    s.delay_max = r.range(0.1, 2.0);
  }
  if (f & kDrop)
  {
    s.p_drop = r.range(0.02, 0.4);
    s.p_cancel_loss = r.range(0.02, 0.5);
  }
  if (f & kServerBusy)
  {
    s.busy_at = r.range(0.0, t_return);
    s.busy_for = r.range(0.5, 5.0);
  }
  if (f & kServerStopped)
  {
    s.server_stop_at = r.range(0.0, t_return);
    // In half the cases the server is never continued, so no SIGCONT is scheduled for it.
    s.server_stop_for = r.chance(0.5) ? kNever : r.range(0.5, 8.0);
  }
  if (f & kServerDead)
    s.server_die_at = r.range(0.0, t_return);
  if (f & kControllerStall)
  {
    s.ctrl_stall_at = r.range(std::max(0.0, t_exec - 0.5), t_exec + s.duration);
    s.ctrl_stall_for = r.range(0.3, 4.0);
  }
  if (f & kControllerDead)
    s.ctrl_die_at = r.range(t_exec, t_exec + s.duration);
  // Drawn together with controller_dead, this one replaces the time of death and the node comes
  // back.
  if (f & kControllerRestart)
  {
    s.ctrl_die_at = r.range(t_exec, t_exec + s.duration);
    s.ctrl_restart_after = r.range(0.5, 3.0);
  }
  if (f & kJointStall)
  {
    s.joint_stall_at = r.range(0.0, t_return + 0.5);
    s.joint_stall_for = r.chance(0.4) ? kNever : r.range(0.3, 5.0);
  }
  if (f & kStampStuck)
    s.stamp_stuck_at = r.range(0.0, t_return + 0.5);
  if (f & kOtherClient)
  {
    s.other_at = r.range(0.0, t_return + 0.5);
    s.other_plan = r.range(0.05, 2.0);
    s.other_duration = r.range(0.5, 4.0);
  }
  if (r.chance(0.55))
  {
    // The 1 skips InterruptAt::none; the four moments must therefore have the values 1 to 4.
    s.interrupt = static_cast<InterruptAt>(1 + r.below(4));
    // Drawn once before the switch, so every moment uses the same number of draws.
    const double u = r.uniform();
    switch (s.interrupt)
    {
      case InterruptAt::before_goal:
        s.interrupt_at = u * s.send_at;
        break;
      case InterruptAt::planning:
        s.interrupt_at = t_plan + u * s.plan_time;
        break;
      case InterruptAt::execution:
        s.interrupt_at = t_exec + u * s.duration;
        break;
      default:
        s.interrupt_at = t_return + u * 0.3;
        break;
    }
  }
  if (r.chance(0.1))
  {
    s.faults |= kOwnStall;
    // A stall is tied either to the return of move(), whenever that happens, or to a fixed time.
    if (r.chance(0.5))
      s.own_stall_after_return = r.range(0.3, 4.0);
    else
    {
      s.own_stall_at = r.range(0.0, t_return + 1.0);
      s.own_stall_for = r.range(0.3, 4.0);
    }
  }
  return s;
}

std::string describe(const Scenario& s)
{
  std::string text;
  // Appends one formatted piece, cut at 255 characters. Faults and options that are off print
  // nothing, which keeps the line short.
  auto add = [&text](const char* fmt, ...) {
    char part[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(part, sizeof(part), fmt, args);  // NOLINT(clang-analyzer-valist.Uninitialized): see note()
    va_end(args);
    text += part;
  };
  add("%s seed=0x%016llx faults=%s planned=%.3f goal_sent=%d send_at=%.3f", platformName(s.platform),
      static_cast<unsigned long long>(s.seed), faultNames(s.faults).c_str(), s.planned, s.goal_sent ? 1 : 0, s.send_at);
  if (s.interrupt != InterruptAt::none)
    add(" interrupt=%s@%.3f", interruptName(s.interrupt), s.interrupt_at);
  add(" queue=%.3f plan=%.3f%s duration=%.3f stop=%.3f latency=%.4f+%.4f joint_period=%.3f", s.queue_delay,
      s.plan_time, s.plan_fails ? " (fails)" : "", s.duration, s.stop_time, s.latency, s.jitter, s.joint_period);
  if (s.p_drop > 0.0 || s.p_dup > 0.0 || s.p_delay > 0.0)
    add(" drop=%.2f cancel_loss=%.2f dup=%.2f delay=%.2f up to %.2f", s.p_drop, s.p_cancel_loss, s.p_dup, s.p_delay,
        s.delay_max);
  if (s.busy_at < kNever)
    add(" busy=%.3f+%.3f", s.busy_at, s.busy_for);
  if (s.server_stop_at < kNever)
    add(" sigstop=%.3f+%.3g", s.server_stop_at, s.server_stop_for);
  if (s.server_die_at < kNever)
    add(" server_dies=%.3f", s.server_die_at);
  if (s.ctrl_stall_at < kNever)
    add(" ctrl_stall=%.3f+%.3f", s.ctrl_stall_at, s.ctrl_stall_for);
  if (s.ctrl_die_at < kNever)
    add(" ctrl_dies=%.3f back after %.3g", s.ctrl_die_at, s.ctrl_restart_after);
  if (s.joint_stall_at < kNever)
    add(" joint_stall=%.3f+%.3g", s.joint_stall_at, s.joint_stall_for);
  if (s.stamp_stuck_at < kNever)
    add(" stamp_stuck=%.3f", s.stamp_stuck_at);
  if (s.other_at < kNever)
    add(" other=%.3f plan %.3f duration %.3f", s.other_at, s.other_plan, s.other_duration);
  if (s.forged_server_at < kNever)
    add(" forged_server=%.3f %s parts %d", s.forged_server_at, statusName(s.forged_server_status),
        s.forged_server_parts);
  if (s.forged_ctrl_at < kNever)
    add(" forged_ctrl=%.3f %s parts %d", s.forged_ctrl_at, statusName(s.forged_ctrl_status), s.forged_ctrl_parts);
  return text;
}

Outcome run(const Scenario& s, bool record_trace)
{
  // All state lives in the World object made for this call, so runMany() can call this from
  // several threads at once.
  World world(s, record_trace);
  return world.run();
}

std::uint64_t sequenceSeed(std::uint64_t base, std::uint64_t index)
{
  // Index 0 gives the base itself. A failing sequence can therefore be replayed alone by using its
  // seed as the base with a count of 1.
  return base + index * 0x9E3779B97F4A7C15ull;
}

std::uint64_t baseSeed()
{
  return envNumber("CELLWORK_SIM_SEED", 0x5EED2027C0FFEEull);
}

std::uint64_t sequenceCount(std::uint64_t fallback)
{
  return envNumber("CELLWORK_SIM_SEQUENCES", fallback);
}

unsigned threadCount()
{
  // hardware_concurrency() may return 0 when the number is unknown.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(envNumber("CELLWORK_SIM_THREADS", std::min(4u, cores)));
}

// Workers draw indices from one shared counter and count into a summary of their own, which each
// adds to the total under the lock when the indices run out. The totals do not depend on the
// number of threads.
Summary runMany(Platform platform, std::uint64_t base, std::uint64_t count, unsigned threads)
{
  Summary sum;
  const auto start = std::chrono::steady_clock::now();
  std::mutex lock;
  std::atomic<std::uint64_t> next(0);
  // count stands for no failure, since the indices end at count - 1.
  std::uint64_t first = count;
  auto work = [&]() {
    Summary part;
    std::uint64_t my_first = count;
    for (std::uint64_t i = next++; i < count; i = next++)
    {
      const Outcome out = run(generate(platform, sequenceSeed(base, i)));
      ++part.sequences;
      part.healthy += out.healthy ? 1 : 0;
      ++part.endings[static_cast<int>(out.ending)];
      ++part.outcomes[static_cast<int>(out.outcome)];
      if (!out.violation.empty())
      {
        ++part.violations;
        my_first = std::min(my_first, i);
      }
    }
    std::lock_guard<std::mutex> hold(lock);
    sum.sequences += part.sequences;
    sum.violations += part.violations;
    sum.healthy += part.healthy;
    // The 9 and 3 must match the sizes of the arrays in Summary, which the enum values index
    // directly.
    for (int k = 0; k < 9; ++k)
      sum.endings[k] += part.endings[k];
    for (int k = 0; k < 3; ++k)
      sum.outcomes[k] += part.outcomes[k];
    // Every index is run even after a failure, so the lowest failing one is found whatever the
    // threads' timing.
    first = std::min(first, my_first);
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is a worker too; with 0 or 1 threads it does all the
  // work.
  for (unsigned t = 1; t < std::max(1u, threads); ++t)
    pool.emplace_back(work);
  work();
  for (std::thread& t : pool)
    t.join();
  if (first < count)
  {
    sum.first_failing_seed = sequenceSeed(base, first);
    // The first pass kept no trace. Recording uses no draws, so this run with the same seed
    // repeats the failure exactly, now with its log.
    const Outcome out = run(generate(platform, sum.first_failing_seed), true);
    char head[256];
    std::snprintf(head, sizeof(head),
                  "sequence %llu: %s\nreplay: CELLWORK_SIM_SEED=0x%016llx CELLWORK_SIM_SEQUENCES=1 (platform %s)\n",
                  static_cast<unsigned long long>(first), out.violation.c_str(),
                  static_cast<unsigned long long>(sum.first_failing_seed), platformName(platform));
    sum.first_failure = head + out.trace;
  }
  sum.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return sum;
}

}  // namespace sim
}  // namespace supervision
}  // namespace cellwork
