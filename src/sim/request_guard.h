// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
// What the planning server admits from the action topics, decided before the action server
// sees a message: bounded in size and rate per peer, so that no peer can make the server
// hold, echo or replay without bound. No ROS communication: times come in as arguments.
#ifndef CELLWORK_SIM_REQUEST_GUARD_H
#define CELLWORK_SIM_REQUEST_GUARD_H

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <unordered_set>

#include <actionlib_msgs/GoalID.h>
#include <ros/time.h>

#include <cellwork/MoveToPoseGoal.h>

#include "sim/joint_trajectory.h"

namespace cellwork_sim
{
// Longest text taken from a request into a log line or a status text.
constexpr std::size_t kMaxEchoedText = 128;
// Longest goal id, group, link or joint name a goal may carry.
constexpr std::size_t kMaxNameBytes = 256;
// Most joints a given trajectory may name.
constexpr std::size_t kMaxTrajectoryJoints = 64;

// `text` as it may be echoed: cut to `limit` bytes with its full length noted.
std::string clipText(const std::string& text, std::size_t limit = kMaxEchoedText);

// Empty when the goal's sizes are within the bounds above and kMaxTrajectoryPoints, else why not (with a MoveIt error
// code in *code). Checked before the goal is kept anywhere.
std::string checkGoalSize(const std::string& goal_id, const cellwork::MoveToPoseGoal& goal, int* code);

// A token bucket: `rate` per second, bursts of up to `burst`.
class RateBucket
{
public:
  RateBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}
  bool take(const ros::Time& now);
  const ros::Time& lastUse() const { return last_; }

private:
  double rate_, burst_, tokens_;
  ros::Time last_;
};

// Goals per peer (the publisher's caller id): beyond the rate, a peer's goals are refused, so
// that a flooding peer can neither crowd out the goals of others nor grow the server's state.
class GoalAdmission
{
public:
  GoalAdmission(double rate, double burst, std::size_t max_peers = 1024)
    : rate_(rate), burst_(burst), max_peers_(max_peers)
  {
  }
  bool admit(const std::string& peer, const ros::Time& now);
  std::size_t peers() const { return buckets_.size(); }

private:
  double rate_, burst_;
  std::size_t max_peers_;
  std::map<std::string, RateBucket> buckets_;
};

// Which cancel requests reach the action server. The action server keeps the latest cancel
// stamp for ever and recalls every later goal stamped before it, and keeps a status entry for
// every unknown goal id it is asked to cancel: so a cancel stamped beyond now plus `margin`
// is ignored, and one for an id the server has not seen is held (a few per peer, for a short
// while) until that goal arrives from the same peer, as when a cancel overtakes its goal.
class CancelFilter
{
public:
  enum class Verdict
  {
    Forward,  // pass it on now
    Held,     // kept until its goal arrives
    Future,   // stamped beyond now plus the margin: ignored
    TooLong,  // an id longer than kMaxNameBytes: ignored
  };

  explicit CancelFilter(double margin = 1.0, std::size_t known_goals = 64, std::size_t held_per_peer = 4,
                        double hold_for = 5.0, std::size_t max_peers = 256)
    : margin_(margin), known_goals_(known_goals), held_per_peer_(held_per_peer), hold_for_(hold_for),
      max_peers_(max_peers)
  {
  }

  Verdict check(const actionlib_msgs::GoalID& cancel, const std::string& peer, const ros::Time& now);

  // A goal passed on to the action server: its id is known from now on. True when a held
  // cancel of the same peer names it; that cancel is then due right after the goal.
  bool goalForwarded(const std::string& id, const std::string& peer, const ros::Time& now);

private:
  void forget(const ros::Time& now);

  double margin_;
  std::size_t known_goals_, held_per_peer_;
  double hold_for_;
  std::size_t max_peers_;
  std::deque<std::string> known_order_;
  std::unordered_multiset<std::string> known_;
  std::map<std::string, std::deque<std::pair<std::string, ros::Time>>> held_;
};

}  // namespace cellwork_sim

#endif  // CELLWORK_SIM_REQUEST_GUARD_H
