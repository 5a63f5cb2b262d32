// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "guard/watchdog.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace cellwork
{
namespace guard
{
namespace
{
// Turns timed goals, status messages and probe answers into cancels and log lines. The event
// methods record running goals in goals_ and signs of life in supervisors_, and leave their lines
// in pending_lines_; tick then collects those lines, forgets stale entries, declares losses and
// returns the cancels due. A controller goal sent by the planning server gets the supervisor of
// the server goal it belongs to, so losing one client cancels its whole motion. Nothing is locked
// here, so callers on several threads need a common lock.
std::string seconds(double s)
{
  std::ostringstream out;
  out << s;
  return out.str();
}

std::string fixed(double s)
{
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", s);
  return text;
}

const char* stateName(int state)
{
  static const char* const kNames[] = { "PENDING",  "ACTIVE",   "PREEMPTED",  "SUCCEEDED", "ABORTED",
                                        "REJECTED", "PREEMPTING", "RECALLING", "RECALLED",  "LOST" };
  return state >= 0 && state < 10 ? kNames[state] : "UNKNOWN";
}
}  // namespace

Watchdog::Watchdog(const WatchdogConfig& config, const std::string& server_action, const std::string& server_node)
  : config_(config), server_action_(server_action), server_node_(server_node)
{
  // Seeding the server as an owner lets status accept a server goal that has already ended when it
  // is first listed.
  owners_.insert(GoalKey(server_action, server_node));
}

void Watchdog::alive(const std::string& supervisor, double t)
{
  Supervisor& s = supervisors_[supervisor];
  s.last_alive = std::max(s.last_alive, t);
  if (s.lost)
  {
    // Clears the supervisor's flag alone. Its goals keep cancelling set, so tick goes on
    // cancelling them, while goals it sends from now on run until it is lost again.
    s.lost = false;
    pending_lines_.push_back({ Line::kInfo, "Supervisor " + supervisor +
                                                " answers again; the goals already cancelled stay cancelled" });
  }
}

void Watchdog::serverGoal(double t, const std::string& id, const std::string& sender, bool guarded)
{
  if (id != current_server_goal_)
    current_server_goal_ended_ = false;
  current_server_goal_ = id;
  std::vector<Held> held;
  // Held goals are taken out even if this goal is unguarded or already known: they are then
  // dropped, not left for a later client's goal to claim.
  held.swap(held_);
  if (!guarded || goals_.count(GoalKey(server_action_, id)))
    return;
  Goal goal;
  goal.supervisor = sender;
  goal.received = t;
  goal.owner = server_node_;
  alive(sender, t);
  goals_.emplace(GoalKey(server_action_, id), goal);
  watching(server_action_, id, sender);
  // The server's goals to the controllers that came just before this one: its motion.
  for (const Held& h : held)
    if (t - h.received <= config_.attribute_within && !goals_.count(h.key))
    {
      Goal controller_goal;
      controller_goal.supervisor = sender;
      controller_goal.received = h.received;
      goals_.emplace(h.key, controller_goal);
      watching(h.key.first, h.key.second, sender);
    }
}

// A guarded sender supervises its own goal and shows that it lives by sending it. A goal from the
// server node inherits the supervisor of the current server goal. For another sender, or under a
// server goal that is not in goals_, no supervisor is found and the goal is left alone.
void Watchdog::controllerGoal(double t, const std::string& action, const std::string& id, const std::string& sender,
                              bool guarded)
{
  const GoalKey key(action, id);
  if (goals_.count(key))
    return;
  std::string supervisor;
  if (guarded)
  {
    supervisor = sender;
    alive(sender, t);
  }
  else if (sender == server_node_)
  {
    if (current_server_goal_.empty() || current_server_goal_ended_)
    {
      held_.push_back({ key, t });
      return;
    }
    const auto current = goals_.find(GoalKey(server_action_, current_server_goal_));
    if (current != goals_.end())
      supervisor = current->second.supervisor;
  }
  if (supervisor.empty())
    return;
  Goal goal;
  goal.supervisor = supervisor;
  goal.received = t;
  goals_.emplace(key, goal);
  watching(action, id, supervisor);
}

void Watchdog::watching(const std::string& action, const std::string& id, const std::string& supervisor)
{
  pending_lines_.push_back({ Line::kInfo, "Watching goal " + id + " on " + action + ", supervised by " + supervisor });
}

void Watchdog::status(double, const std::string& action, const std::string& publisher,
                      const std::vector<ListedGoal>& goals)
{
  if (action == server_action_ && publisher != server_node_)
    return;
  // Done for goals outside goals_ too, so that a controller goal arriving after an unguarded
  // server goal ended is held instead of being tied to that finished motion.
  if (action == server_action_)
    for (const ListedGoal& g : goals)
      if (g.id == current_server_goal_ && g.ended)
        current_server_goal_ended_ = true;
  for (auto it = goals_.begin(); it != goals_.end();)
  {
    Goal& goal = it->second;
    if (it->first.first != action || (goal.listed && goal.owner != publisher))
    {
      ++it;
      continue;
    }
    const auto listed = std::find_if(goals.begin(), goals.end(),
                                     [&it](const ListedGoal& g) { return g.id == it->first.second; });
    if (listed == goals.end())
    {
      // Absence counts as an end once the owner has listed the goal. Before that the status may be
      // older than the goal, which stays until it is listed or tick forgets it.
      if (goal.listed)
      {
        end(it->first, goal, "no longer lists it");
        it = goals_.erase(it);
      }
      else
        ++it;
      continue;
    }
    // The owner of a goal is the node that lists it running first; a goal that
    // ended before it was listed running ends on the word of a node that owns
    // other goals of the action. Another node's word that it ended is not taken.
    if (!goal.listed)
    {
      if (!listed->ended)
      {
        goal.listed = true;
        goal.owner = publisher;
        owners_.insert(GoalKey(action, publisher));
      }
      else if (owners_.count(GoalKey(action, publisher)))
      {
        // Example: a node listed goal a running earlier, and goal b first appears as ABORTED. The
        // node is in owners_, so b is taken as its own and ended below.
        goal.listed = true;
        goal.owner = publisher;
      }
      else
      {
        ++it;
        continue;
      }
    }
    if (listed->ended)
    {
      end(it->first, goal, std::string("reports it ") + stateName(listed->state));
      it = goals_.erase(it);
      continue;
    }
    ++it;
  }
}

void Watchdog::end(const GoalKey& key, const Goal& goal, const std::string& how)
{
  if (goal.cancelling)
    pending_lines_.push_back({ Line::kInfo, "Goal " + key.second + " of lost supervisor " + goal.supervisor + " on " +
                                                key.first + " ended: " + goal.owner + " " + how });
}

void Watchdog::answered(double t, const std::string& supervisor)
{
  // A late answer from a supervisor without goals must not create an entry, or watched would name
  // it again.
  if (supervisors_.count(supervisor))
    alive(supervisor, t);
}

Actions Watchdog::tick(double t)
{
  Actions out;
  out.lines.swap(pending_lines_);
  // A tick late by more than a few periods means the guard itself did not run
  // (starved, stopped): what it could not take in is no evidence of a loss.
  if (ticked_ && t - last_tick_ > 3 * config_.period)
    for (auto& s : supervisors_)
      s.second.last_alive = std::min(t, s.second.last_alive + (t - last_tick_ - config_.period));
  ticked_ = true;
  last_tick_ = t;
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [this, t](const Held& h) { return t - h.received > config_.attribute_within; }),
              held_.end());

  for (auto it = goals_.begin(); it != goals_.end();)
  {
    Goal& goal = it->second;
    if (!goal.listed && t - goal.received > config_.forget)
    {
      if (goal.cancelling)
        out.lines.push_back({ Line::kWarn, "Goal " + it->first.second + " on " + it->first.first +
                                               " was never listed by a status in " + seconds(config_.forget) +
                                               " s; no longer cancelling it" });
      it = goals_.erase(it);
      continue;
    }
    ++it;
  }
  // Dropping a supervisor with its last goal stops its probing and forgets its lost flag; its next
  // goal starts a new entry at that goal's time.
  std::set<std::string> supervising;
  for (const auto& g : goals_)
    supervising.insert(g.second.supervisor);
  for (auto it = supervisors_.begin(); it != supervisors_.end();)
    it = supervising.count(it->first) ? std::next(it) : supervisors_.erase(it);

  std::map<std::string, std::string> newly_cancelled;  // supervisor -> its goals, as the Error line lists them
  for (auto& s : supervisors_)
    if (!s.second.lost && t - s.second.last_alive >= config_.grace)
      s.second.lost = true;
  for (auto& g : goals_)
  {
    Goal& goal = g.second;
    const Supervisor& s = supervisors_[goal.supervisor];
    // Tested per goal, not at the moment of loss, so a goal that arrives under an already lost
    // supervisor is cancelled at the next tick too.
    if (!goal.cancelling && s.lost)
    {
      goal.cancelling = true;
      goal.cancel_since = t;
      std::string& list = newly_cancelled[goal.supervisor];
      list += (list.empty() ? "" : ", ") + g.first.first + " " + g.first.second;
    }
    if (!goal.cancelling)
      continue;
    out.cancels.push_back({ g.first.first, g.first.second });
    // warned keeps this to one line per goal while the cancels go on: with confirm 2.0, a goal
    // first cancelled at 12.0 warns from 14.0.
    if (!goal.warned && t - goal.cancel_since >= config_.confirm)
    {
      goal.warned = true;
      out.lines.push_back({ Line::kWarn, "Goal " + g.first.second + " on " + g.first.first + " not reported ended " +
                                             seconds(config_.confirm) + " s after its cancel; cancelling it again every " +
                                             seconds(config_.period) + " s" });
    }
  }
  for (const auto& n : newly_cancelled)
    out.lines.push_back({ Line::kError, "Supervisor " + n.first + " lost: no answer for " +
                                            fixed(t - supervisors_[n.first].last_alive) + " s (grace " +
                                            seconds(config_.grace) + " s); cancelling its motion: " + n.second });
  return out;
}

std::vector<std::string> Watchdog::watched() const
{
  std::vector<std::string> out;
  for (const auto& s : supervisors_)
    out.push_back(s.first);
  return out;
}

bool Watchdog::cancelling(const std::string& supervisor) const
{
  // Stays true after the supervisor answers again, until its cancelled goals have ended or been
  // forgotten.
  return std::any_of(goals_.begin(), goals_.end(), [&supervisor](const std::pair<const GoalKey, Goal>& g) {
    return g.second.supervisor == supervisor && g.second.cancelling;
  });
}
}  // namespace guard
}  // namespace cellwork
