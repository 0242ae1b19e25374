/*
 * Maps devices to partitions and partitions to members by hashing alone, with no shared state, so
 * that instances given the same inputs agree without talking to each other. Both start from the
 * same byte-wise hash; the assignment then mixes each member's hash with the partition number and
 * keeps the highest weight. A change to a constant or to the hashing order moves devices or
 * partitions, and instances running different builds would then disagree.
 */
#include "cluster/partition.h"

namespace computed::cluster {
namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Takes the running hash so that a key can be fed in pieces. The unsigned char keeps bytes above
// 127 from being sign-extended where char is signed.
uint64_t Fnv1a(uint64_t hash, std::string_view text) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  return hash;
}

// A strong mix of the two, so that rendezvous weights of neighbouring
// partitions are independent.
uint64_t Mix(uint64_t x) {
  // Every step can be undone (a shift-xor, or a product with an odd number), so different inputs
  // never give the same output.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace

uint32_t PartitionOf(std::string_view project, std::string_view model, std::string_view device, uint32_t partitions) {
  uint64_t hash = Fnv1a(kFnvOffset, project);
  // The separator keeps "ab" + "c" apart from "a" + "bc".
  hash = Fnv1a(hash, "/");
  hash = Fnv1a(hash, model);
  hash = Fnv1a(hash, "/");
  hash = Fnv1a(hash, device);
  return static_cast<uint32_t>(hash % partitions);
}

std::vector<std::string> AssignPartitions(const std::vector<std::string>& members, uint32_t partitions) {
  std::vector<std::string> owners;
  if (members.empty()) return owners;
  std::vector<uint64_t> member_hashes;
  member_hashes.reserve(members.size());
  for (const std::string& member : members) member_hashes.push_back(Fnv1a(kFnvOffset, member));
  owners.resize(partitions);
  for (uint32_t partition = 0; partition < partitions; ++partition) {
    size_t best = 0;
    uint64_t best_weight = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      // The + 1 keeps partition 0 away from Mix(0), which is 0 and would leave the member hash
      // unmixed with any partition.
      const uint64_t weight = Mix(member_hashes[i] ^ Mix(partition + 1));
      // Ties go to the smaller id, so that every member computes the same.
      if (i == 0 || weight > best_weight || (weight == best_weight && members[i] < members[best])) {
        best = i;
        best_weight = weight;
      }
    }
    owners[partition] = members[best];
  }
  return owners;
}

}  // namespace computed::cluster
