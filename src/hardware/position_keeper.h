// Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
#ifndef CELLWORK_HARDWARE_POSITION_KEEPER_H
#define CELLWORK_HARDWARE_POSITION_KEEPER_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ros/node_handle.h>

#include "hardware/simulated_arm.h"

namespace cellwork_hardware
{
// The arm's last positions on the parameter server, in ~last_positions (a map of
// each joint to its position), so that a restarted cell_hardware starts where the
// arm stands, as a real arm's driver starts from its encoders. They last as long
// as the master: a new master starts the arm at its start positions again.
//
// The control loop offers the positions each cycle without waiting for anything
// (offer()); a thread of the keeper's own writes them at `rate` Hz at most, when
// they changed; store() writes them once more, at the end. A killed node's last
// write is thus at most 1 / rate s old, plus the time the master takes to answer.
// A write waits 0.5 s at most for the master.
class PositionKeeper
{
public:
  PositionKeeper(const ros::NodeHandle& private_nh, const std::vector<std::string>& names, double rate);
  ~PositionKeeper();
  PositionKeeper(const PositionKeeper&) = delete;
  PositionKeeper& operator=(const PositionKeeper&) = delete;

  // Never blocks: a cycle that finds the writer copying skips its turn.
  void offer(const std::vector<double>& positions);
  // Stops the writer and writes the last positions offered, if they are new.
  void store();

private:
  void run();
  void write(const std::vector<double>& positions);

  ros::NodeHandle private_nh_;
  std::vector<std::string> names_;
  double rate_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<double> offered_;
  std::vector<double> written_;
  std::thread writer_;
};

// Puts the arm at its ~last_positions when they give every joint a finite
// position within its limits (true); false when there are none, or, with the
// reason in `why`, when they are not usable, and the joints keep their start.
bool startWhereTheArmWas(const ros::NodeHandle& private_nh, std::vector<ArmJoint>& joints, std::string& why);

}  // namespace cellwork_hardware

#endif  // CELLWORK_HARDWARE_POSITION_KEEPER_H
