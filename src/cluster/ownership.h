#pragma once

// Which partitions this instance may act on now. The intake asks it for
// every message on the broker's thread, the supervision before every firing
// and warning: reads are lock-free. Ownership also ends by itself at the
// lease deadline (monotonic clock), so that an instance cut off from etcd, or
// stopped and continued, stops acting before another member takes over,
// whatever its membership thread has seen.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "cluster/partition.h"

namespace computed::cluster {

class Ownership {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // `now`: the monotonic clock (tests inject their own).
  explicit Ownership(uint32_t partitions, SteadyNow now = nullptr);

  uint32_t partitions() const { return partitions_; }
  uint32_t PartitionOfDevice(std::string_view project, std::string_view model, std::string_view device) const {
    return PartitionOf(project, model, device, partitions_);
  }
  // True while `partition` is ours and the lease deadline has not passed;
  // always true for kNoPartition.
  bool Owns(uint32_t partition) const;
  bool OwnsDevice(std::string_view project, std::string_view model, std::string_view device) const {
    return Owns(PartitionOfDevice(project, model, device));
  }
  // True while this instance is a member whose lease deadline has not passed.
  bool Member() const;
  // The partitions held, whatever the deadline says.
  std::vector<uint32_t> Held() const;

  // For the membership: marks `partition` held or not.
  void SetHeld(uint32_t partition, bool held);
  // For the membership: the moment ownership ends unless renewed (the lease
  // deadline minus a margin); time_point::min() ends it now.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);

 private:
  bool BeforeDeadline() const;

  const uint32_t partitions_;
  const SteadyNow now_;
  std::unique_ptr<std::atomic<bool>[]> held_;
  std::atomic<int64_t> deadline_;  // steady-clock ticks
};

// What a part of the service does when partitions change hands. The
// membership calls listeners on its own thread, one call at a time: Release
// in the order the listeners were given, Adopt and Lost in the reverse.
class PartitionListener {
 public:
  virtual ~PartitionListener() = default;
  // Before `partitions` go to another member (a rebalance or a graceful
  // stop): stop taking their work, finish what is in flight and write their
  // state for the next owner. Returns when done; ownership still holds
  // meanwhile.
  virtual void Release(const std::vector<uint32_t>& partitions) = 0;
  // `partitions` are ours now: take up the state handed over, if any, and
  // catch up on what a crashed owner may have left (the sweep).
  virtual void Adopt(const std::vector<uint32_t>& partitions) = 0;
  // `partitions` were lost without a hand-over (the lease deadline passed):
  // forget their state and write nothing for them; the next owner catches up.
  virtual void Lost(const std::vector<uint32_t>& partitions) = 0;
};

}  // namespace computed::cluster
