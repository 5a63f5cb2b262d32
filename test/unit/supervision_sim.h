// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_TEST_SUPERVISION_SIM_H
#define CELLWORK_TEST_SUPERVISION_SIM_H

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/supervision_core.h"

// A deterministic simulation of one motion's world (the true arm, move_group,
// the controller, the joint source, the program's own client) on a simulated
// clock, feeding SupervisionCore the evidence the ROS side would hand it, in
// time order, and carrying out its actions. Every sequence is checked against
// the core's invariants with the truth that only the world knows; a failing
// sequence replays from its seed.
namespace cellwork
{
namespace supervision
{
namespace sim
{
enum class Platform
{
  stand_in,          // no controller; the server executes and publishes the joint states
  fake_controllers,  // no controller visible; the server executes, joint_state_publisher relays
  chain              // the server sends the controller a goal; controller state and joint states from its node
};
const char* platformName(Platform platform);

// What goes wrong in a sequence; none: a healthy sequence, whose ending is checked too.
enum Fault : std::uint32_t
{
  kForgedServer = 1u << 0,       // terminal status list and/or result for the program's goal, from no server
  kForgedController = 1u << 1,   // the same for the controller's goal of the motion (chain)
  kDuplicate = 1u << 2,          // messages to the program come twice
  kReorder = 1u << 3,            // messages of one topic overtake each other
  kDelay = 1u << 4,              // some messages come up to seconds late
  kDrop = 1u << 5,               // messages to the program and its cancels are lost
  kServerBusy = 1u << 6,         // move_group's callbacks and periodic status wait for seconds
  kServerStopped = 1u << 7,      // SIGSTOP, continued later or never
  kServerDead = 1u << 8,         // killed: nothing more, its node refuses the probe
  kLostPreempt = 1u << 9,        // a cancel while planning is lost: the goal executes under PREEMPTING
  kQueued = 1u << 10,            // the goal waits PENDING for seconds before the server takes it
  kLongPlan = 1u << 11,          // planning far beyond the planning time (a stalled planner)
  kControllerStall = 1u << 12,   // the controller's state, status and callbacks wait for a while
  kControllerDead = 1u << 13,    // the hardware node is killed: the arm holds, nothing comes
  kControllerRestart = 1u << 14, // the hardware node restarts and lists the old goal as RECALLING
  kControllerNeverEnds = 1u << 15,  // accepts the goal, never moves nor ends it
  kJointStall = 1u << 16,        // the joint source stops for a while or for good
  kStampStuck = 1u << 17,        // the joint source repeats its last sample with its old stamp
  kOtherClient = 1u << 18,       // another client's goal preempts the program's
  kOwnStall = 1u << 19,          // the program itself does not run for a while (starved, stopped)
  kFaultCount = 20
};
std::string faultNames(std::uint32_t faults);

enum class InterruptAt
{
  none,
  before_goal,
  planning,
  execution,
  after_return
};
const char* interruptName(InterruptAt at);

const double kNever = 1e18;

// One sequence: the world's timing and what goes wrong in it. Times in seconds
// from the motion's begin; kNever where a fault is not injected.
struct Scenario
{
  // Which sequence, and what goes wrong in it.
  std::uint64_t seed = 1;
  Platform platform = Platform::chain;
  std::uint32_t faults = 0;
  // The program (its interrupt and goal_sent with the narrow fields below).
  double planned = 2.0;  // plan()'s duration, the core's deadline before a trajectory is seen (0: failed)
  double send_at = 0.01;
  double interrupt_at = kNever;
  // move_group and the arm (plan_fails below).
  double queue_delay = 0.001;  // the goal waits PENDING this long before the server takes it
  double plan_time = 0.5;
  double duration = 2.0;      // the executed trajectory's
  double stop_time = 0.5;     // the controller's stop after a cancel (its stop_trajectory_duration)
  double latency = 0.002;     // every message's delivery delay, plus up to `jitter`
  double jitter = 0.002;
  double status_period = 0.2;
  double joint_period = 0.02;
  double state_period = 0.02;
  // Faults' parameters.
  double p_drop = 0.0, p_dup = 0.0, p_delay = 0.0, delay_max = 0.0, p_cancel_loss = 0.0;
  double busy_at = kNever, busy_for = 0.0;
  double server_stop_at = kNever, server_stop_for = kNever;
  double server_die_at = kNever;
  double ctrl_stall_at = kNever, ctrl_stall_for = 0.0;
  // The program's own stall: from own_stall_at, or (own_stall_at kNever) from
  // the moment it takes in move()'s return when own_stall_after_return > 0.
  double own_stall_at = kNever, own_stall_for = 0.0, own_stall_after_return = 0.0;
  double ctrl_die_at = kNever, ctrl_restart_after = kNever;
  double joint_stall_at = kNever, joint_stall_for = kNever;
  double stamp_stuck_at = kNever;
  double other_at = kNever, other_plan = 0.3, other_duration = 2.0;
  // A forged burst: its parts (1 status list, 2 result, 4 a second status list) with one terminal status.
  double forged_server_at = kNever;
  double forged_ctrl_at = kNever;
  double forged_ctrl_every = 0.0;  // > 0: the controller's burst again this often, as a forger that goes on does
  int forged_server_parts = 3;
  int forged_ctrl_parts = 3;
  // The groups' narrow fields, together so that the struct has no padding.
  InterruptAt interrupt = InterruptAt::none;  // the program's, at interrupt_at
  bool goal_sent = true;   // false: move() fails before its goal leaves, and returns
  bool plan_fails = false;  // move_group's
  std::uint8_t forged_server_status = kSucceeded;  // the forged bursts' terminal statuses
  std::uint8_t forged_ctrl_status = kAborted;
};

// A random sequence on the platform, from its seed alone.
Scenario generate(Platform platform, std::uint64_t seed);
// A healthy motion on the platform with fixed timing: the start of named cases.
Scenario baseline(Platform platform);
std::string describe(const Scenario& s);

// What the core did, what the world really did, and the first invariant broken.
struct Outcome
{
  Phase phase = Phase::waiting;
  Ending ending = Ending::none;
  StopOutcome outcome = StopOutcome::none;
  double ended_at = -1.0, stop_started = -1.0, finished_at = -1.0;
  Unconfirmed unconfirmed;                    // as the core describes it at the end
  std::vector<std::string> controller_ids;    // the core's controller goals of the motion at the end
  std::vector<std::string> other_controller_ids;  // the controller goals the world ran for another client
  int cancels = 0;                 // steps that asked for the cancels
  double moved_after_end = 0.0;    // the motion's own arm motion after a positive or confirmed end (rad)
  double arm_stopped_at = 0.0;     // when the motion's own arm motion truly last changed
  double server_ended_at = -1.0;   // when move_group truly ended the program's goal (-1: never)
  bool healthy = false;
  std::string violation;           // empty: every invariant held
  std::string trace;               // the evidence and actions in order, when recorded
};

Outcome run(const Scenario& s, bool record_trace = false);

// Sequence `index` of a run from `base`: index 0 is `base` itself, so that a
// printed seed replays with CELLWORK_SIM_SEED=<seed> CELLWORK_SIM_SEQUENCES=1.
std::uint64_t sequenceSeed(std::uint64_t base, std::uint64_t index);
std::uint64_t baseSeed();                              // CELLWORK_SIM_SEED, else a fixed one
std::uint64_t sequenceCount(std::uint64_t fallback);  // CELLWORK_SIM_SEQUENCES, else `fallback`

struct Summary
{
  std::uint64_t sequences = 0, violations = 0, healthy = 0;
  std::uint64_t endings[9] = {};   // by Ending
  std::uint64_t outcomes[3] = {};  // by StopOutcome
  std::uint64_t first_failing_seed = 0;
  std::string first_failure;       // the first failing sequence (lowest index), replayed with its trace
  double seconds = 0.0;
};
// Runs `count` generated sequences of the platform from `base` on up to `threads` threads.
Summary runMany(Platform platform, std::uint64_t base, std::uint64_t count, unsigned threads);
unsigned threadCount();  // CELLWORK_SIM_THREADS, else up to 4 of the machine's cores

}  // namespace sim
}  // namespace supervision
}  // namespace cellwork

#endif
