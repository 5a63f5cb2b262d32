// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#include "sim/request_guard.h"

#include <algorithm>

#include <cellwork/MoveItErrorCodes.h>

namespace cellwork_sim
{
namespace
{
using Codes = cellwork::MoveItErrorCodes;

// Gives the size, not the text, so the answer stays short however long the name was.
std::string tooLong(const char* what, std::size_t bytes)
{
  return std::string(what) + " is " + std::to_string(bytes) + " bytes long, more than " +
         std::to_string(kMaxNameBytes);
}
}  // namespace

std::string clipText(const std::string& text, std::size_t limit)
{
  if (text.size() <= limit)
    return text;
  // The note comes on top of the limit: 300 bytes with a limit of 128 become the first 128 bytes
  // followed by "... (300 bytes)".
  return text.substr(0, limit) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string checkGoalSize(const std::string& goal_id, const cellwork::MoveToPoseGoal& goal, int* code)
{
  *code = Codes::INVALID_MOTION_PLAN;
  // The code set above stands for the goal id and the trajectory; the group and link checks
  // replace it with their own.
  if (goal_id.size() > kMaxNameBytes)
    return tooLong("the goal id", goal_id.size());
  if (goal.group.size() > kMaxNameBytes)
  {
    *code = Codes::INVALID_GROUP_NAME;
    return tooLong("the group name", goal.group.size());
  }
  if (goal.end_effector_link.size() > kMaxNameBytes)
  {
    *code = Codes::INVALID_LINK_NAME;
    return tooLong("the link name", goal.end_effector_link.size());
  }
  const trajectory_msgs::JointTrajectory& t = goal.trajectory;
  if (t.points.size() > kMaxTrajectoryPoints)
    return "the trajectory has " + std::to_string(t.points.size()) + " points, more than " +
           std::to_string(kMaxTrajectoryPoints);
  if (t.joint_names.size() > kMaxTrajectoryJoints)
    return "the trajectory names " + std::to_string(t.joint_names.size()) + " joints, more than " +
           std::to_string(kMaxTrajectoryJoints);
  for (const std::string& name : t.joint_names)
    if (name.size() > kMaxNameBytes)
      return tooLong("a joint name", name.size());
  const std::size_t joints = t.joint_names.size();
  for (std::size_t i = 0; i < t.points.size(); ++i)
  {
    const trajectory_msgs::JointTrajectoryPoint& p = t.points[i];
    // Only a surplus is refused here; shorter or empty arrays, as in a trajectory of positions
    // alone, pass.
    if (p.positions.size() > joints || p.velocities.size() > joints || p.accelerations.size() > joints ||
        p.effort.size() > joints)
      return "point " + std::to_string(i) + " has more values than the trajectory has joints";
  }
  *code = Codes::SUCCESS;
  return std::string();
}

bool RateBucket::take(const ros::Time& now)
{
  // The refill is worked out on use. At rate 10 and burst 20, an empty bucket holds 2.5 tokens
  // after 0.25 s: two calls pass, the third is refused and 0.5 stays. A first call, or a clock
  // that went back, adds nothing.
  if (!last_.isZero() && now > last_)
    tokens_ = std::min(burst_, tokens_ + (now - last_).toSec() * rate_);
  // Set on refusals too: the time up to now is already credited and must not count twice. After a
  // clock step back, refilling goes on from the new time.
  last_ = now;
  if (tokens_ < 1.0)
    return false;
  tokens_ -= 1.0;
  return true;
}

bool GoalAdmission::admit(const std::string& peer, const ros::Time& now)
{
  auto it = buckets_.find(peer);
  if (it == buckets_.end())
  {
    // Peers idle long enough to have a full bucket again lose nothing by being forgotten.
    if (buckets_.size() >= max_peers_)
    {
      // Time to fill from empty: burst 20 at rate 10 takes 2 s.
      const ros::Duration refill(rate_ > 0.0 ? burst_ / rate_ : 0.0);
      for (auto b = buckets_.begin(); b != buckets_.end();)
        b = now - b->second.lastUse() >= refill ? buckets_.erase(b) : std::next(b);
    }
    // Under a crowd of busy peers, a new one gets no bucket of its own, and no goal through.
    if (buckets_.size() >= max_peers_)
      return false;
    it = buckets_.emplace(peer, RateBucket(rate_, burst_)).first;
  }
  return it->second.take(now);
}

CancelFilter::Verdict CancelFilter::check(const actionlib_msgs::GoalID& cancel, const std::string& peer,
                                          const ros::Time& now)
{
  if (cancel.id.size() > kMaxNameBytes)
    return Verdict::TooLong;
  if (cancel.stamp > now + ros::Duration(margin_))
    return Verdict::Future;
  // An empty id names no single goal, so there is none to wait for; the action server then cancels
  // by stamp, or all goals when the stamp is zero too.
  if (cancel.id.empty() || known_.count(cancel.id) > 0)
    return Verdict::Forward;
  forget(now);
  auto it = held_.find(peer);
  if (it == held_.end())
  {
    if (held_.size() >= max_peers_)
      held_.erase(held_.begin());
    it = held_.emplace(peer, std::deque<std::pair<std::string, ros::Time>>()).first;
  }
  auto& held = it->second;
  if (held.size() >= held_per_peer_)
    held.pop_front();
  held.emplace_back(cancel.id, now);
  return Verdict::Held;
}

bool CancelFilter::goalForwarded(const std::string& id, const std::string& peer, const ros::Time& now)
{
  known_order_.push_back(id);
  known_.insert(id);
  if (known_order_.size() > known_goals_)
  {
    // The same id may be forwarded twice. Erasing by iterator drops one copy; erasing by key would
    // also drop the later one, still listed in known_order_, and its own turn would then erase
    // end().
    known_.erase(known_.find(known_order_.front()));
    known_order_.pop_front();
  }
  forget(now);
  const auto it = held_.find(peer);
  if (it == held_.end())
    return false;
  auto& held = it->second;
  const auto match = std::find_if(held.begin(), held.end(),
                                  [&id](const std::pair<std::string, ros::Time>& h) { return h.first == id; });
  if (match == held.end())
    return false;
  held.erase(match);
  if (held.empty())
    held_.erase(it);
  return true;
}

void CancelFilter::forget(const ros::Time& now)
{
  const ros::Duration hold(hold_for_);
  for (auto it = held_.begin(); it != held_.end();)
  {
    auto& held = it->second;
    // Cancels are appended in order of arrival, so the oldest is in front and the loop can stop at
    // the first one still young enough.
    while (!held.empty() && now - held.front().second > hold)
      held.pop_front();
    it = held.empty() ? held_.erase(it) : std::next(it);
  }
}

}  // namespace cellwork_sim
