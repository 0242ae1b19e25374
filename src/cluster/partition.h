#pragma once

// Fixed partitions: the unit of ownership, hand-over and sweep when several
// instances share the work. A device's partition never changes while the
// number of partitions stays the same.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace computed::cluster {

// The partition of work that belongs to no cluster: a single instance owns
// everything.
inline constexpr uint32_t kNoPartition = std::numeric_limits<uint32_t>::max();
inline constexpr uint32_t kDefaultPartitions = 64;

// A stable hash (FNV-1a, 64 bits) of "project/model/device", modulo
// `partitions` (which must be above 0).
uint32_t PartitionOf(std::string_view project, std::string_view model, std::string_view device, uint32_t partitions);

// The owner of each partition among `members` by rendezvous hashing: each
// partition goes to the member with the highest hash of (member, partition),
// so that a member leaving moves only its own partitions and a member
// joining takes about 1/N from each of the others. Empty when `members` is.
std::vector<std::string> AssignPartitions(const std::vector<std::string>& members, uint32_t partitions);

}  // namespace computed::cluster
