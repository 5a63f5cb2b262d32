// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "runtime/supervision_core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// The transitions (doc/motion_supervision.md cites this table). Every step
// evaluates the rows of its phase from the top; the first that holds is taken.
//
//   phase     | evidence                                                        | to
//   ----------+-----------------------------------------------------------------+---------------------------
//   waiting   | an interrupt                                                    | stopping (interrupted)
//   waiting   | move() returned                                                 | returned
//   waiting   | the executed trajectory lasts longer than the longest motion    | stopping (too_long)
//   waiting   | a controller goal of the motion ended by itself: aborted,       | stopping (controller_failed)
//             |   rejected, or preempted with no cancel or later goal within    |
//             |   explain_within                                                |
//   waiting   | no server message for silence, and a probe since got no answer  | stopping (server_lost)
//   waiting   | a controller goal runs, no state for controller_silence and a   | stopping (controller_lost)
//             |   probe got no answer (or none at all for controller_mute)      |
//   waiting   | past the deadline: scale x the duration + margin                | stopping (overdue)
//   returned  | the motion is over (I1: server ended, no controller goal runs,  | ended (returned)
//             |   the arm still for settle after that, or another client's goal |
//             |   runs, on the chain once the controller runs it)               |
//   returned  | an interrupt                                                    | stopping (interrupted)
//   returned  | a controller goal of the motion ended by itself (as above), and | stopping (controller_failed)
//             |   the arm does not stand                                        |
//   returned  | a running report of the server or the controller after the      | stopping (returned_running)
//             |   return, a controller goal after it, or not over within        |
//             |   confirm_within while the server talks (stop_bound at most;    |
//             |   an end confirmed late gets settle + arm_unseen after it)      |
//   returned  | the server is lost                                              | stopping (server_lost)
//   stopping  | I1 holds                                                        | ended (server_ended)
//   stopping  | the bound passed, or the server is lost, the arm unseen and no  | ended (unconfirmed)
//             |   controller can tell                                           |
//   stopping  | always, every stop_again: the cancels and stop()                | stopping
namespace cellwork
{
namespace supervision
{
namespace
{
bool terminal(std::uint8_t status)
{
  return status == kPreempted || status == kSucceeded || status == kAborted || status == kRejected ||
         status == kRecalled;
}
}  // namespace

const char* statusName(std::uint8_t status)
{
  switch (status)
  {
    case kPending:
      return "PENDING";
    case kActive:
      return "ACTIVE";
    case kPreempted:
      return "PREEMPTED";
    case kSucceeded:
      return "SUCCEEDED";
    case kAborted:
      return "ABORTED";
    case kRejected:
      return "REJECTED";
    case kPreempting:
      return "PREEMPTING";
    case kRecalling:
      return "RECALLING";
    case kRecalled:
      return "RECALLED";
    case kLost:
      return "LOST";
    default:
      return "an unknown status";
  }
}

bool isRunning(std::uint8_t status)
{
  // LOST and unknown values are no report of an end: they count as running.
  return !terminal(status);
}

const char* endingName(Ending ending)
{
  switch (ending)
  {
    case Ending::none:
      return "none";
    case Ending::returned:
      return "returned";
    case Ending::returned_running:
      return "returned_running";
    case Ending::interrupted:
      return "interrupted";
    case Ending::server_lost:
      return "server_lost";
    case Ending::overdue:
      return "overdue";
    case Ending::too_long:
      return "too_long";
    case Ending::controller_failed:
      return "controller_failed";
    case Ending::controller_lost:
      return "controller_lost";
  }
  return "unknown";
}

bool SupervisionCore::Goal::report(double now, const GoalReport& r, bool list, double corroborate,
                                   double reorder_within)
{
  // A stamp far before the ending's is no reordering: a forged ending stamped ahead cannot hide the goal's run.
  if (isRunning(r.status) && r.stamp > 0.0 && terminal_stamp > 0.0 && r.stamp < terminal_stamp &&
      terminal_stamp - r.stamp <= reorder_within)
    return false;
  reported = true;
  last = r.status;
  if (list)
  {
    listed_any = true;
    listed = r.status;
  }
  if (isRunning(r.status))
  {
    // Evidence that the goal may move the arm wins: its ending must be reported anew.
    in_list = false;
    in_result = false;
    terminal_reports = 0;
    running_at = now;
    terminal_list_at = -1.0;
    corroborated_at = -1.0;
    if (text.empty())
      text = r.text;
    return true;
  }
  terminal_stamp = std::max(terminal_stamp, r.stamp);
  if (terminal_reports == 0)
  {
    terminal = r.status;
    terminal_at = now;
  }
  // The result's status and text are what the server's client hands on.
  if (!list)
  {
    terminal = r.status;
    in_result = true;
    text = r.text;
  }
  else
  {
    in_list = true;
    if (!in_result)
      text = r.text;
  }
  ++terminal_reports;
  if (list)
    terminal_list_at = now;
  if (corroborated_at < 0.0 && ended() && terminal_list_at - terminal_at >= corroborate)
    corroborated_at = now;
  return true;
}

void SupervisionCore::begin(double now, const Setup& setup)
{
  *this = SupervisionCore();
  setup_ = setup;
  L_ = setup.limits;
  begun_ = true;
  start_ = now;
  last_server_ = now;
}

void SupervisionCore::ownGoal(double now, const std::string& id)
{
  // Taken after move() returned too: a result (a forged one) may come before the goal's own message.
  if (!begun_ || id.empty())
    return;
  if (server_.id == id)
    return;
  server_ = Goal();
  server_.id = id;
  server_.seen = now;
}

void SupervisionCore::serverStatus(double now, const std::vector<GoalReport>& list)
{
  if (!begun_)
    return;
  last_server_ = now;
  server_probe_failed_ = false;
  bool other = false;
  for (const GoalReport& r : list)
  {
    if (!server_.id.empty() && r.id == server_.id)
    {
      const bool counted = server_.report(now, r, true, L_.corroborate, L_.reorder_within);
      if (counted && returned_ && now - returned_at_ > L_.after_return && isRunning(r.status))
        running_after_return_ = true;
    }
    else if (isRunning(r.status))
      other = true;
  }
  other_goal_runs_ = !server_.id.empty() && other;
}

void SupervisionCore::serverResult(double now, const GoalReport& report)
{
  if (!begun_)
    return;
  last_server_ = now;
  server_probe_failed_ = false;
  if (!server_.id.empty() && report.id == server_.id)
    server_.report(now, report, false, L_.corroborate, L_.reorder_within);
}

void SupervisionCore::executedPath(double now, double duration)
{
  if (!begun_ || setup_.controller_visible || !controller_goals_.empty() || serverEnded())
    return;
  executed_ = duration;
  executed_seen_ = now;
}

void SupervisionCore::controllerGoal(double now, const std::string& id, double duration)
{
  if (!begun_ || !setup_.controller_visible || id.empty())
    return;
  for (const ControllerGoal& g : controller_goals_)
    if (g.goal.id == id)
      return;
  // Another client's goal that the server runs after this one was reported ended
  // is that client's motion (the motion's end itself waits for corroboration).
  if ((server_.id.empty() ? returned_ : server_.ended()) && other_goal_runs_)
  {
    other_controller_ids_.push_back(id);
    return;
  }
  // move_group sends one trajectory per execution: a second goal replaces the
  // first at the controller (which then reports it preempted).
  for (ControllerGoal& g : controller_goals_)
    g.cancelled = true;
  ControllerGoal goal;
  goal.goal.id = id;
  goal.goal.seen = now;
  goal.duration = duration;
  controller_goals_.push_back(goal);
  controller_error_ = 0;
  controller_error_text_.clear();
  executed_ = duration;
  executed_seen_ = now;
}

void SupervisionCore::controllerStatus(double now, const std::vector<GoalReport>& list)
{
  if (!begun_)
    return;
  for (const GoalReport& r : list)
  {
    bool ours = false;
    for (ControllerGoal& g : controller_goals_)
      if (r.id == g.goal.id)
      {
        const bool counted = g.goal.report(now, r, true, L_.corroborate, L_.reorder_within);
        ours = true;
        if (counted && returned_ && now - returned_at_ > L_.after_return && isRunning(r.status))
          running_after_return_ = true;
      }
    // The controller runs one goal: another client's that it runs has replaced the motion's stop.
    if (!ours && (r.status == kActive || r.status == kPreempting) &&
        std::find(other_controller_ids_.begin(), other_controller_ids_.end(), r.id) != other_controller_ids_.end())
      foreign_active_at_ = now;
  }
}

void SupervisionCore::controllerResult(double now, const GoalReport& report, int error_code,
                                       const std::string& error_text)
{
  if (!begun_)
    return;
  for (ControllerGoal& g : controller_goals_)
    if (report.id == g.goal.id)
    {
      g.goal.report(now, report, false, L_.corroborate, L_.reorder_within);
      if (&g == &controller_goals_.back())
      {
        controller_error_ = error_code;
        controller_error_text_ = error_text;
      }
    }
}

void SupervisionCore::controllerCancel(double /*now*/, const std::string& id)
{
  for (ControllerGoal& g : controller_goals_)
    if (id.empty() || id == g.goal.id)
      g.cancelled = true;
}

void SupervisionCore::serverCancel(double /*now*/, const std::string& id)
{
  if (begun_ && (id.empty() || id == server_.id))
    motion_cancelled_ = true;
}

void SupervisionCore::otherClientGoal(double /*now*/)
{
  if (begun_ && !returned_ && !server_.id.empty())
    motion_cancelled_ = true;
}

void SupervisionCore::Arm::sample(double now, const JointSample& s, double tolerance, bool stopping)
{
  // A source that repeats its stamp shows nothing new about the arm: no sample of it.
  const bool fresh = !has_sample || s.stamp == 0.0 || s.stamp > last_stamp;
  bool changed = !has_sample;
  for (std::size_t j = 0; j < s.positions.size(); ++j)
  {
    if (!has_sample || std::fabs(s.positions[j] - positions[j]) > tolerance)
      changed = true;
    if (seen_since_stop)
      max_moved_since_stop = std::max(max_moved_since_stop, std::fabs(s.positions[j] - at_stop[j]));
  }
  if (stopping && !seen_since_stop)
  {
    at_stop = s.positions;
    seen_since_stop = true;
  }
  if (changed)
  {
    positions = s.positions;
    unchanged_since = now;
    unchanged_stamp = s.stamp;
  }
  if (fresh)
    last_sample = now;
  // The least lag of arrival behind stamp is the source's clock offset and its
  // shortest delivery: what a sample lags beyond it, it comes late.
  if (s.stamp != 0.0)
    min_lag = std::min(min_lag, now - s.stamp);
  last_stamp = std::max(last_stamp, s.stamp);
  has_sample = true;
}

bool SupervisionCore::Arm::unseen(double now, double within) const
{
  // A stream that comes late by `within` shows the arm as it was: unseen too.
  return !has_sample || now - last_sample > within || (last_stamp != 0.0 && now - (last_stamp + min_lag) > within);
}

void SupervisionCore::armSample(double now, ArmSource source, const JointSample& sample)
{
  if (!begun_ || sample.positions.size() != setup_.joints)
    return;
  // A sample counts only with every joint of the group in it.
  for (double p : sample.positions)
    if (!std::isfinite(p))
      return;
  if (source == ArmSource::controller_state)
  {
    if (!setup_.controller_visible)
      return;
    last_controller_state_ = now;
    controller_probe_failed_ = false;
  }
  arms_[static_cast<std::size_t>(source)].sample(now, sample, L_.still_tolerance, stop_started_ >= 0.0);
}

void SupervisionCore::probeAnswer(double now, bool server, bool answered, double asked)
{
  (void)now;
  // A message that came during the probe has cleared the suspicion already.
  if (server)
  {
    if (answered)
      server_answered_ = std::max(server_answered_, asked);
    if (last_server_ < asked)
      server_probe_failed_ = !answered;
  }
  else if (last_controller_state_ < asked)
    controller_probe_failed_ = !answered;
}

void SupervisionCore::callReturned(double now)
{
  if (returned_)
    return;
  returned_ = true;
  returned_at_ = now;
}

void SupervisionCore::interrupt(double /*now*/)
{
  interrupted_ = true;
}

std::vector<std::string> SupervisionCore::controllerGoalIds() const
{
  std::vector<std::string> ids;
  for (const ControllerGoal& g : controller_goals_)
    ids.push_back(g.goal.id);
  return ids;
}

bool SupervisionCore::serverEnded() const
{
  // A goal never sent needs no ending, once the call that would send it has returned.
  if (server_.id.empty())
    return returned_;
  return server_.corroborated();
}

bool SupervisionCore::serverLost(double now) const
{
  // A busy server's status comes late: only silence with a node that does not answer tells.
  return now - last_server_ > L_.silence && server_probe_failed_;
}

bool SupervisionCore::controllerRuns() const
{
  return std::any_of(controller_goals_.begin(), controller_goals_.end(),
                     [](const ControllerGoal& g) { return !g.goal.corroborated(); });
}

bool SupervisionCore::controllerLost(double now) const
{
  if (!controllerRuns())
    return false;
  const double since = std::max(last_controller_state_, controller_goals_.back().goal.seen);
  // As for its failure: the controller is lost, not the whole cell, only while the server is heard since.
  if (std::max(last_server_, server_answered_) <= since)
    return false;
  if (last_controller_state_ < 0.0 && now - controller_goals_.back().goal.seen > L_.controller_mute)
    return true;
  return now - since > L_.controller_silence && controller_probe_failed_;
}

bool SupervisionCore::controllerEndedItself(double now) const
{
  if (controller_goals_.empty())
    return false;
  const ControllerGoal& g = controller_goals_.back();
  if (!g.goal.ended())
    return false;
  // A server that died takes its goals at the controller with it: the
  // controller's end is its own only while the server is heard after it.
  if (std::max(last_server_, server_answered_) <= g.goal.terminal_at)
    return false;
  if (g.goal.terminal == kAborted || g.goal.terminal == kRejected)
    return true;
  // A preemption is the controller's own only when no cancel or later goal explains it in time.
  if (g.goal.terminal == kPreempted && !g.cancelled && !motion_cancelled_ && last_cancel_ < g.goal.seen)
    return now - g.goal.terminal_at > L_.explain_within;
  return false;
}

bool SupervisionCore::controllerPreemptionUnexplained(double now) const
{
  if (controller_goals_.empty())
    return false;
  const ControllerGoal& g = controller_goals_.back();
  return g.goal.ended() && g.goal.terminal == kPreempted && !g.cancelled && !motion_cancelled_ &&
         last_cancel_ < g.goal.seen && now - g.goal.terminal_at <= L_.explain_within;
}

bool SupervisionCore::armUnseen(double now) const
{
  // Where the controller is visible its node's state is the arm's (the
  // controller's, and its joint state controller's, which outlives a
  // controller switched off); a relay of joint states that outlives the arm's
  // node (re-publishing its last values) never shows the arm.
  const Arm& controller = arms_[static_cast<std::size_t>(ArmSource::controller_state)];
  const Arm& joint_states = arms_[static_cast<std::size_t>(ArmSource::joint_states)];
  if (setup_.controller_visible && !setup_.joint_states_from_controller_node)
    return controller.unseen(now, L_.arm_unseen);
  if (setup_.controller_visible)
    return controller.unseen(now, L_.arm_unseen) && joint_states.unseen(now, L_.arm_unseen);
  return joint_states.unseen(now, L_.arm_unseen);
}

bool SupervisionCore::armStill(double now, double span, double from, std::string* why) const
{
  // Every source that shows the arm must show it still: evidence of motion wins.
  // Still is what samples showed over the span, from `from` on: a gap between
  // samples shows nothing, nor does stillness from before the motion's end
  // (a trajectory that has just begun moves less than the tolerance).
  if (armUnseen(now))
    return false;
  const char* const shows[] = { "the controller's state shows", "the joint states show" };
  char text[200];
  for (std::size_t i = 0; i < arms_.size(); ++i)
  {
    const Arm& arm = arms_[i];
    if (arm.unseen(now, L_.arm_unseen))
      continue;
    // Late samples show the arm as it was: their stamps must span the still
    // span as well, after `from` by the source's own clock.
    const double by_arrival = arm.last_sample - std::max(arm.unchanged_since, from);
    const double by_stamps = arm.last_stamp - std::max(arm.unchanged_stamp, from - arm.min_lag);
    if (by_arrival < span)
    {
      if (why != nullptr)
      {
        std::snprintf(text, sizeof(text), "%s them still for %.3f s since the motion's end %.3f s ago, the latest %.3f s ago",
                      shows[i], std::max(0.0, by_arrival), now - from, now - arm.last_sample);
        *why = text;
      }
      return false;
    }
    if (arm.last_stamp != 0.0 && by_stamps < span)
    {
      if (why != nullptr)
      {
        std::snprintf(text, sizeof(text),
                      "%s them still for %.3f s by their stamps since the motion's end %.3f s ago, the latest %.3f s late",
                      shows[i], std::max(0.0, by_stamps), now - from, now - (arm.last_stamp + arm.min_lag));
        *why = text;
      }
      return false;
    }
  }
  return true;
}

double SupervisionCore::overSince() const
{
  double since = server_.id.empty() ? returned_at_ : server_.corroborated_at;
  for (const ControllerGoal& g : controller_goals_)
    since = std::max(since, g.goal.corroborated_at);
  return since;
}

bool SupervisionCore::settling(double now) const
{
  return serverEnded() && !controllerRuns() && now - overSince() <= L_.settle + L_.arm_unseen;
}

bool SupervisionCore::motionOver(double now) const
{
  if (!serverEnded() || controllerRuns())
    return false;
  // Another client's goal that the server runs now moves the arm for that
  // client; on the chain only once the controller runs it: until then the
  // controller still stops this motion's trajectory.
  const double since = overSince();
  if (other_goal_runs_ && (!setup_.controller_visible || foreign_active_at_ >= since))
    return true;
  return armStill(now, L_.settle, since);
}

double SupervisionCore::deadline() const
{
  if (executed_ >= 0.0)
    return executed_seen_ + L_.duration_scale * executed_ + L_.start_margin;
  const double planned = setup_.planned > 0.0 ? setup_.planned : L_.longest_motion;
  return start_ + L_.duration_scale * planned + L_.start_margin;
}

void SupervisionCore::toStopping(double now, Ending why)
{
  ending_ = why;
  ending_at_ = now;
  phase_ = Phase::stopping;
  stop_started_ = now;
  for (Arm& arm : arms_)
  {
    arm.seen_since_stop = false;
    arm.at_stop.clear();
    arm.max_moved_since_stop = 0.0;
  }
}

void SupervisionCore::finish(double now, StopOutcome outcome)
{
  phase_ = Phase::ended;
  outcome_ = outcome;
  finished_at_ = now;
}

Actions SupervisionCore::step(double now)
{
  Actions act;
  act.next = now + L_.stop_again;
  if (!begun_ || phase_ == Phase::ended)
    return act;
  // Time in which the program itself did not run (a starved or stopped
  // process: steps come every stop_again at the latest) is no evidence that
  // the arm did not confirm its ending: the window after the return moves on
  // by it, so that what came meanwhile is taken in before it runs out.
  if (last_step_ >= 0.0 && now - last_step_ > L_.own_stall && returned_at_ >= 0.0)
    returned_at_ += now - last_step_ - L_.stop_again;
  last_step_ = now;

  if (phase_ == Phase::waiting)
  {
    if (interrupted_)
      toStopping(now, Ending::interrupted);
    else if (returned_)
      phase_ = Phase::returned;
    else if (executed_ > L_.longest_motion)
      toStopping(now, Ending::too_long);
    else if (controllerEndedItself(now))
      toStopping(now, Ending::controller_failed);
    else if (serverLost(now))
      toStopping(now, Ending::server_lost);
    else if (controllerLost(now))
      toStopping(now, Ending::controller_lost);
    else if (now > deadline())
      toStopping(now, Ending::overdue);
  }
  if (phase_ == Phase::returned)
  {
    if (motionOver(now))
    {
      ending_ = Ending::returned;
      ending_at_ = now;
      finish(now, StopOutcome::none);
      return act;
    }
    const bool later_goal = std::any_of(controller_goals_.begin(), controller_goals_.end(),
                                        [this](const ControllerGoal& g) { return g.goal.seen > returned_at_; });
    if (interrupted_)
      toStopping(now, Ending::interrupted);
    else if (controllerEndedItself(now))
      toStopping(now, Ending::controller_failed);
    // A busy server that still answers may take seconds for the status list that
    // confirms the end: the window counts while it talks, up to the stop's bound.
    // An end confirmed late leaves the arm its settle time, and a sample's gap, to
    // show itself still: the window does not run out in between.
    else if (running_after_return_ || later_goal ||
             (now - returned_at_ > L_.confirm_within && now - last_server_ <= L_.silence && !settling(now)) ||
             now - returned_at_ > L_.stop_bound)
      toStopping(now, Ending::returned_running);
    else if (serverLost(now))
      toStopping(now, Ending::server_lost);
  }
  if (phase_ == Phase::stopping)
  {
    if (motionOver(now))
    {
      finish(now, StopOutcome::server_ended);
      return act;
    }
    const bool nothing_can_tell =
        serverLost(now) && armUnseen(now) && now - stop_started_ > L_.arm_unseen &&
        (!setup_.controller_visible || !controllerRuns() || controllerLost(now));
    if (now - stop_started_ >= L_.stop_bound || nothing_can_tell)
    {
      finish(now, StopOutcome::unconfirmed);
      return act;
    }
    if (now - last_cancel_ >= L_.stop_again - 1e-9)
    {
      act.cancel = true;
      act.stop = true;
      last_cancel_ = now;
    }
    act.next = std::min(last_cancel_ + L_.stop_again, stop_started_ + L_.stop_bound);
  }

  // Probes: a silent server at any phase but ended, a controller whose goal runs and whose state is silent.
  if (now - last_server_ > L_.silence && now - server_probed_ >= L_.probe_again)
  {
    act.probe_server = true;
    server_probed_ = now;
  }
  if (controllerRuns() && !controller_goals_.empty() &&
      now - std::max(last_controller_state_, controller_goals_.back().goal.seen) > L_.controller_silence &&
      now - controller_probed_ >= L_.probe_again)
  {
    act.probe_controller = true;
    controller_probed_ = now;
  }
  double due = last_server_ + L_.silence + 1e-3;
  if (due > now)
    act.next = std::min(act.next, due);
  return act;
}

double SupervisionCore::expectedDuration() const
{
  return executed_ >= 0.0 ? executed_ : setup_.planned;
}

bool SupervisionCore::goalPreempted() const
{
  return server_.ended() && (server_.terminal == kPreempted || server_.terminal == kRecalled);
}

std::string SupervisionCore::goalText() const
{
  return server_.text;
}

std::string SupervisionCore::controllerFailure() const
{
  if (controller_goals_.empty())
    return "";
  const Goal& g = controller_goals_.back().goal;
  std::string status = statusName(g.terminal);
  if (g.terminal == kPreempted)
    return "ended its goal with no cancel sent (" + status + ": the controller was switched off or replaced it)";
  return status;
}

std::string SupervisionCore::stillRunning(double now) const
{
  if (!server_.id.empty() && !serverEnded() && server_.ended())
    return std::string("the server has not confirmed its goal's end (") + statusName(server_.terminal) +
           ") in a later status list";
  if (!server_.id.empty() && !serverEnded())
    return std::string("the server reports its goal as ") + (server_.reported ? statusName(server_.shown()) : "unknown");
  if (controllerRuns())
    return "the controller still runs its goal";
  if (armUnseen(now))
    return "the arm's joint states do not come";
  // What shows them moving, for the line: which source, and how long it shows them still.
  std::string why;
  armStill(now, L_.settle, overSince(), &why);
  return "the group's joints still move" + (why.empty() ? std::string() : "; " + why);
}

Unconfirmed SupervisionCore::unconfirmed(double now) const
{
  Unconfirmed u;
  if (server_.id.empty() && !returned_)
    u.server = "its goal was never seen";
  else if (!server_.id.empty() && !serverEnded())
  {
    if (serverLost(now))
      u.server = "does not answer";
    else
      u.server = std::string("reports the goal as ") + (server_.reported ? statusName(server_.shown()) : "unknown");
  }
  for (const ControllerGoal& g : controller_goals_)
    if (!g.goal.corroborated())
      u.controller = std::string("lists its goal as ") + (g.goal.reported ? statusName(g.goal.shown()) : "unknown");
  char moved[96];
  if (armUnseen(now))
    u.arm = "its joint states do not come";
  else
  {
    const double moved_by = movedSinceStop();
    if (moved_by <= L_.still_tolerance)
      u.arm = armStill(now, L_.settle, -1e18) ? "no joint has moved since the stop was sent" : "the joints still move";
    else
    {
      std::snprintf(moved, sizeof(moved), "%s (%.3f rad since the stop was sent)",
                    armStill(now, L_.settle, -1e18) ? "the joints stand still" : "the joints still move", moved_by);
      u.arm = moved;
    }
  }
  return u;
}

double SupervisionCore::movedSinceStop() const
{
  double moved = -1.0;
  for (const Arm& arm : arms_)
    if (arm.seen_since_stop)
      moved = std::max(moved, arm.max_moved_since_stop);
  return moved;
}

}  // namespace supervision
}  // namespace cellwork
