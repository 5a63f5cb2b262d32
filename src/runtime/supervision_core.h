// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_SUPERVISION_CORE_H
#define CELLWORK_SUPERVISION_CORE_H

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// The decisions of one motion's supervision, with no ROS in it: typed evidence
// with its time in (seconds on a monotonic clock), the phase and the actions
// out. The ROS side (MotionWatch) owns the subscriptions and the owner checks,
// hands evidence in under one lock and carries the actions out.
//
// The invariants, which the code below holds and the simulation in
// test/unit/supervision_sim.cpp checks over generated sequences:
//  I1 No positive ending and no confirmed stop while a goal of the motion can
//     still move the arm: the server's goal reported terminal (not PREEMPTING
//     nor RECALLING), no controller goal of the motion running, and the arm's
//     joints standing still, all at once. Otherwise, at a documented bound, an
//     unconfirmed ending (status 1, never 0).
//  I2 Evidence that the arm may move wins over evidence that it stopped: once
//     stopping, the cancels go out every kStopAgain whatever any status says,
//     until I1 holds or the bound passes; a running report after a terminal one
//     makes the goal running again; a controller goal of the server's node seen
//     after the server's goal ended means the motion still runs.
//  I3 Stillness comes from the arm (the controller's state where the controller
//     is visible, else the joint states of the cell's source), seen in samples
//     over the whole span (by arrival and by stamp) after the goals' ending; a
//     source whose samples stop coming, whose stamps stop advancing or whose
//     samples come late leaves the arm unseen, never still.
//  I4 Every wait is bounded: the core ends within kStopBound of its first stop.
//  I5 No single message ends a goal: a goal counts as terminal only when its
//     status list and its result (or two status lists) say so with no running
//     report after them; for the motion to count as over, a status list
//     kCorroborate later still says so (a forged burst reads as an ending).
namespace cellwork
{
namespace supervision
{
// actionlib_msgs/GoalStatus values.
enum GoalStatusCode : std::uint8_t
{
  kPending = 0,
  kActive = 1,
  kPreempted = 2,
  kSucceeded = 3,
  kAborted = 4,
  kRejected = 5,
  kPreempting = 6,
  kRecalling = 7,
  kRecalled = 8,
  kLost = 9
};

const char* statusName(std::uint8_t status);
bool isRunning(std::uint8_t status);

// The rules' numbers, in one place (doc/motion_supervision.md cites them).
struct Limits
{
  double silence = 0.8;             // no server message this long: the server is probed
  double probe_again = 0.5;         // between probes of one node
  double controller_silence = 0.5;  // no controller state this long while its goal runs: probed
  double controller_mute = 2.0;     // no controller state at all this long: lost
  double duration_scale = 1.5;      // the deadline: scale x the trajectory's duration + start margin
  double start_margin = 10.0;
  double longest_motion = 120.0;    // a trajectory longer than this is stopped
  double still_tolerance = 1e-6;    // rad: a joint within this of where it was stands still
  double settle = 0.1;              // the joints stand still this long for the motion to count as over
  double reorder_within = 0.5;      // a running report stamped at most this before an ending came late, not after it
  double corroborate = 0.15;        // the server's ending counts once a status list this long after it still says so
  double arm_unseen = 0.8;          // no sample (or no new stamp) from the arm's source this long: unseen
  double after_return = 0.05;       // a running report this long after move() returned was sent after it
  double confirm_within = 3.0;      // after move() returned: the arm confirms its ending within this
  double own_stall = 0.3;           // steps this far apart: the program itself did not run between them
  double stop_again = 0.1;          // the cancels are sent again this often while stopping
  double stop_bound = 10.0;         // the longest a stop is waited for
  double explain_within = 0.2;      // a controller's preemption waits this long for the cancel that explains it
  double code_within = 0.5;         // a controller's failure waits this long for move()'s error code
};

// One goal's entry in a status list or a result.
struct GoalReport
{
  std::string id;
  std::uint8_t status = kPending;
  std::string text;
  double stamp = 0.0;  // the sender's stamp of the message (seconds); 0 when it has none
};

// A sample of the arm's joints, in the group's order; NaN where a joint is missing.
struct JointSample
{
  double stamp = 0.0;  // the message's own stamp (seconds); 0 when it has none
  std::vector<double> positions;
};

enum class Phase
{
  waiting,   // for the motion: move() runs
  returned,  // move() returned: the arm must confirm the ending
  stopping,  // the cancels go out until the stop is confirmed or the bound passes
  ended
};

// What moved the core from waiting (or returned) to stopping or ended.
enum class Ending
{
  none,
  returned,            // move() returned and the arm confirmed it
  returned_running,    // move() returned, but the motion goes on (or is not confirmed over)
  interrupted,         // an interrupt
  server_lost,         // the server is silent and its node does not answer
  overdue,             // past the deadline
  too_long,            // the executed trajectory lasts longer than the longest motion
  controller_failed,   // the controller ended its goal by itself
  controller_lost      // the controller's state stopped while its goal ran, and its node does not answer
};
const char* endingName(Ending ending);

// How the stop ended.
enum class StopOutcome
{
  none,          // not stopping, or not yet decided
  server_ended,  // I1 holds
  unconfirmed    // the bound passed, or every source of truth is gone
};

// The actions of one step; the ROS side carries them out and calls step() again by `next`.
struct Actions
{
  bool cancel = false;            // publish the cancels of cancelIds() now
  bool stop = false;              // call the planning interface's stop() now
  bool probe_server = false;      // ask the server's node whether it answers
  bool probe_controller = false;  // ask the controller's node
  double next = 0.0;              // the latest time to step again
};

// What the Error line of an unconfirmed stop names: what was really seen.
struct Unconfirmed
{
  std::string server;      // empty when the server ended the goal, else what it reports
  std::string controller;  // empty when no controller goal runs, else its id's status
  std::string arm;         // "unseen", "moved X rad since the stop was sent", "no joint has moved", "still moving"
};

class SupervisionCore
{
public:
  struct Setup
  {
    bool controller_visible = false;  // the controller's node is known: its goals, status and state count
    // The joint states come from the controller's own node (its joint state
    // controller), not from a relay: they show the arm beside the controller's state.
    bool joint_states_from_controller_node = false;
    std::size_t joints = 0;           // the group's joints
    double planned = 0.0;             // plan()'s duration (0: planning failed)
    Limits limits;
  };

  // The motion begins at `now`.
  void begin(double now, const Setup& setup);

  // Evidence, each from its owner (the ROS side checks the sender).
  void ownGoal(double now, const std::string& id);  // this node's goal message to the server
  void serverStatus(double now, const std::vector<GoalReport>& list);
  void serverResult(double now, const GoalReport& report);
  void executedPath(double now, double duration);  // the server's executed path (no controller visible)
  void controllerGoal(double now, const std::string& id, double duration);  // from the server's node
  void controllerStatus(double now, const std::vector<GoalReport>& list);
  void controllerResult(double now, const GoalReport& report, int error_code, const std::string& error_text);
  void controllerCancel(double now, const std::string& id);  // anyone's cancel on the controller
  void serverCancel(double now, const std::string& id);      // anyone's cancel on the server
  void otherClientGoal(double now);                          // another client's goal to the server
  // The arm's own state: the controller's (its actual positions) and the joint
  // states of the cell's source. Where the controller is visible, its state
  // shows the arm and the joint states count only as evidence of motion;
  // elsewhere the joint states show it. A source that is silent, or whose
  // stamps stand, shows nothing.
  enum class ArmSource
  {
    controller_state,
    joint_states
  };
  void armSample(double now, ArmSource source, const JointSample& sample);
  void probeAnswer(double now, bool server, bool answered, double asked);
  void callReturned(double now);
  void interrupt(double now);

  // Evaluates the rules at `now`: the phase may change; returns what to do.
  Actions step(double now);

  Phase phase() const { return phase_; }
  Ending ending() const { return ending_; }
  StopOutcome outcome() const { return outcome_; }
  // When the wait ended (the ending's time), the first stop, the end.
  double endedAt() const { return ending_at_; }
  double stopStartedAt() const { return stop_started_; }
  double finishedAt() const { return finished_at_; }
  bool callHasReturned() const { return returned_; }

  // The ids to cancel: the server's goal while known, and every controller goal of the motion.
  std::string serverGoalId() const { return server_.id; }
  std::vector<std::string> controllerGoalIds() const;

  // For the lines.
  double expectedDuration() const;  // the executed trajectory's where seen, else the plan's
  bool goalPreempted() const;       // the server reported the goal preempted or recalled
  std::string goalText() const;
  std::string controllerFailure() const;  // "aborted its goal (...)", "ended its goal with no cancel sent (...)"
  int controllerErrorCode() const { return controller_error_; }
  const std::string& controllerErrorText() const { return controller_error_text_; }
  // The motion's last controller goal ended by itself (aborted, rejected, or
  // preempted with nothing to explain it within explain_within); whether such a
  // preemption is still waiting for what would explain it.
  bool controllerFailedItself(double now) const { return controllerEndedItself(now); }
  bool controllerPreemptionUnexplained(double now) const;
  std::string stillRunning(double now) const;  // after returned_running: what still runs
  Unconfirmed unconfirmed(double now) const;
  // How far the arm moved (largest joint) since the first stop; negative when unseen since.
  double movedSinceStop() const;

private:
  // One action goal as its owner reports it, with I5's corroboration.
  struct Goal
  {
    std::string id;
    double seen = 0.0;
    bool reported = false;
    std::uint8_t last = kPending;  // the latest report
    bool listed_any = false;
    std::uint8_t listed = kPending;  // the latest status list's report
    bool in_list = false;          // terminal in a status list since the last running report
    int terminal_reports = 0;      // terminal reports since the last running report
    bool in_result = false;
    std::uint8_t terminal = kPending;
    std::string text;
    double terminal_at = 0.0;
    double running_at = -1.0;  // the latest running report
    double terminal_list_at = -1.0;  // the latest status list that reported it terminal
    double terminal_stamp = 0.0;     // the sender's stamp of the latest terminal report
    double corroborated_at = -1.0;   // when a status list corroborated its ending (below)

    // A status list and a result sent together by anyone else read as the
    // owner's own ending: it counts once a status list `corroborate` later
    // still says so (actionlib lists an ended goal every 0.2 s for 5 s; an
    // owner that still runs the goal lists it running before then).
    // False for a running report that the sender stamped before an ending it
    // reported: the status list and the result travel apart, so one sent
    // before the other may come after it.
    bool report(double now, const GoalReport& r, bool list, double corroborate, double reorder_within);
    bool ended() const { return in_list && (in_result || terminal_reports >= 2); }
    bool corroborated() const { return corroborated_at >= 0.0; }
    // What the lines name as its status: the latest status list's, as the
    // owner lists the goal; a result alone (which anyone can send) ends nothing.
    std::uint8_t shown() const { return listed_any ? listed : last; }
  };
  struct ControllerGoal
  {
    Goal goal;
    double duration = 0.0;
    bool cancelled = false;  // a cancel (anyone's) named it
  };

  bool serverLost(double now) const;
  bool controllerRuns() const;
  bool controllerLost(double now) const;
  bool controllerEndedItself(double now) const;
  bool serverEnded() const;
  // Whether the arm shows itself still; where not, and `why` is given, which source shows it moving and how.
  bool armStill(double now, double span, double from, std::string* why = nullptr) const;
  // The server and the controller have confirmed the end within the arm's settle time and a sample's gap.
  bool settling(double now) const;
  bool armUnseen(double now) const;
  double overSince() const;  // when the server's goal and the controller's goals were last reported ended
  bool motionOver(double now) const;
  double deadline() const;
  void toStopping(double now, Ending why);
  void finish(double now, StopOutcome outcome);

  // One source of the arm's state.
  struct Arm
  {
    std::vector<double> positions, at_stop;
    double max_moved_since_stop = 0.0;
    bool seen_since_stop = false;
    double unchanged_since = -1.0, last_sample = -1.0, last_stamp = 0.0;  // last_sample: the latest fresh one
    double unchanged_stamp = 0.0;
    double min_lag = 1e18;  // the least arrival time minus stamp
    bool has_sample = false;

    void sample(double now, const JointSample& s, double tolerance, bool stopping);
    bool unseen(double now, double within) const;
  };

  Setup setup_;
  Limits L_;
  Goal server_;
  std::vector<ControllerGoal> controller_goals_;   // the controller's goals of this motion
  std::vector<std::string> other_controller_ids_;  // sent by the server for another client after this motion
  std::string controller_error_text_;
  std::array<Arm, 2> arms_;  // by ArmSource

  // Times (s).
  double start_ = 0.0, ending_at_ = 0.0, stop_started_ = -1.0, finished_at_ = -1.0;
  double returned_at_ = -1.0;
  double last_step_ = -1.0;        // the previous step
  double last_server_ = 0.0;       // the latest message of the server's node
  double server_probed_ = -1e9;
  double server_answered_ = -1e9;  // when the latest probe that the server's node answered was sent
  double executed_ = -1.0, executed_seen_ = 0.0;
  double last_controller_state_ = -1.0;
  double controller_probed_ = -1e9;
  double foreign_active_at_ = -1.0;  // the controller last listed another client's goal as running
  double last_cancel_ = -1e9;

  int controller_error_ = 0;
  Phase phase_ = Phase::waiting;
  Ending ending_ = Ending::none;
  StopOutcome outcome_ = StopOutcome::none;
  bool begun_ = false;
  bool returned_ = false;
  bool interrupted_ = false;
  bool running_after_return_ = false;
  bool server_probe_failed_ = false;
  bool other_goal_runs_ = false;   // the server's latest list runs another client's goal
  bool motion_cancelled_ = false;  // a cancel named the motion's goal, or another client's goal came
  bool controller_probe_failed_ = false;
};

}  // namespace supervision
}  // namespace cellwork

#endif
