/*
 * Keeps one held flag per partition and a single deadline in atomics, so that readers on other
 * threads take no lock. A real partition is owned while its flag is set and the clock reads below
 * the deadline, so moving the deadline ends or restores ownership of everything held without
 * touching the flags.
 */
#include "cluster/ownership.h"

namespace computed::cluster {

// The deadline starts at the minimum, so no real partition is owned until SetDeadline and SetHeld
// have both been called.
Ownership::Ownership(uint32_t partitions, SteadyNow now)
    : partitions_(partitions),
      now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })),
      held_(new std::atomic<bool>[partitions]),
      deadline_(std::chrono::steady_clock::time_point::min().time_since_epoch().count()) {
  for (uint32_t p = 0; p < partitions_; ++p) held_[p].store(false, std::memory_order_relaxed);
}

bool Ownership::BeforeDeadline() const {
  // The comparison is strict: at the deadline tick itself ownership has already ended.
  return now_().time_since_epoch().count() < deadline_.load(std::memory_order_acquire);
}

bool Ownership::Owns(uint32_t partition) const {
  // kNoPartition is the largest uint32_t, so it must be let through before the range check, which
  // would refuse it.
  if (partition == kNoPartition) return true;
  if (partition >= partitions_ || !held_[partition].load(std::memory_order_acquire)) return false;
  return BeforeDeadline();
}

bool Ownership::Member() const { return BeforeDeadline(); }

std::vector<uint32_t> Ownership::Held() const {
  std::vector<uint32_t> held;
  for (uint32_t p = 0; p < partitions_; ++p) {
    if (held_[p].load(std::memory_order_acquire)) held.push_back(p);
  }
  return held;
}

void Ownership::SetHeld(uint32_t partition, bool held) {
  if (partition < partitions_) held_[partition].store(held, std::memory_order_release);
}

void Ownership::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  deadline_.store(deadline.time_since_epoch().count(), std::memory_order_release);
}

}  // namespace computed::cluster
