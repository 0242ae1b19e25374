// Partitions of devices and their assignment to members.
#include "cluster/partition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace computed::cluster {
namespace {

// Numbers the ids from 1: Members(3) gives computed-1, computed-2 and computed-3.
std::vector<std::string> Members(size_t count, const std::string& stem = "computed-") {
  std::vector<std::string> members;
  for (size_t i = 0; i < count; ++i) members.push_back(stem + std::to_string(i + 1));
  return members;
}

// A member that owns nothing gets no entry, so the size of the map is the number of members with
// at least one partition.
std::map<std::string, size_t> Counts(const std::vector<std::string>& owners) {
  std::map<std::string, size_t> counts;
  for (const auto& owner : owners) ++counts[owner];
  return counts;
}

// Runs 20 cases: two partition counts, one to five members and two id stems. The hashes are fixed,
// so the shares are the same on every run and the bounds cannot fail by chance.
TEST(AssignPartitionsTest, EveryPartitionHasOneOwnerAndTheShareIsFair) {
  struct Case {
    size_t members;
    uint32_t partitions;
    std::string stem;
  };
  std::vector<Case> cases;
  for (uint32_t partitions : {64u, 256u}) {
    for (size_t members = 1; members <= 5; ++members) {
      cases.push_back({members, partitions, "computed-"});
      cases.push_back({members, partitions, "host-10-0-0-"});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.members) + " members " + c.stem + ", " + std::to_string(c.partitions) +
                 " partitions");
    const auto members = Members(c.members, c.stem);
    const auto owners = AssignPartitions(members, c.partitions);
    ASSERT_EQ(owners.size(), c.partitions);
    for (const auto& owner : owners) {
      EXPECT_NE(std::find(members.begin(), members.end(), owner), members.end()) << owner;
    }
    const auto counts = Counts(owners);
    EXPECT_EQ(counts.size(), members.size()) << "a member without partitions";
    // With 5 members and 64 partitions the fair share is 12.8, so each member must hold from 7 to
    // 20 (bounds 6.4 and 20.48).
    const double fair = static_cast<double>(c.partitions) / static_cast<double>(c.members);
    for (const auto& [member, count] : counts) {
      EXPECT_GE(static_cast<double>(count), fair * 0.5) << member;
      EXPECT_LE(static_cast<double>(count), fair * 1.6) << member;
    }
    // Every member computes the same, whatever order it lists the members in.
    auto reversed = members;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(AssignPartitions(reversed, c.partitions), owners);
  }
}

// The result is an empty vector, not 64 empty names, so a caller must check the size before
// indexing by partition.
TEST(AssignPartitionsTest, NoMembersNoOwners) { EXPECT_TRUE(AssignPartitions({}, 64).empty()); }

// Lets each member leave in turn. The weights of those who stay do not depend on who else is
// present, so the highest weight changes only where the leaving member had it.
TEST(AssignPartitionsTest, AMemberLeavingMovesOnlyItsOwnPartitions) {
  constexpr uint32_t kPartitions = 64;
  // Starts at 2 because removing the only member would leave no owners at all, and the size check
  // below would fail.
  for (size_t count = 2; count <= 5; ++count) {
    const auto members = Members(count);
    const auto before = AssignPartitions(members, kPartitions);
    for (const auto& leaving : members) {
      SCOPED_TRACE(std::to_string(count) + " members, " + leaving + " leaves");
      auto rest = members;
      // The erase works on the copy, so `leaving`, a reference into `members`, stays valid for the
      // comparisons below.
      rest.erase(std::find(rest.begin(), rest.end(), leaving));
      const auto after = AssignPartitions(rest, kPartitions);
      // An ASSERT rather than an EXPECT, since the loop below indexes `after` by partition and
      // must not run on a shorter vector.
      ASSERT_EQ(after.size(), kPartitions);
      for (uint32_t p = 0; p < kPartitions; ++p) {
        if (before[p] == leaving) {
          EXPECT_NE(after[p], leaving) << "partition " << p;
        } else {
          EXPECT_EQ(after[p], before[p]) << "partition " << p << " moved between staying members";
        }
      }
    }
  }
}

// A newcomer adds one weight per partition and changes none of the old ones, so a partition either
// stays where it was or goes to the newcomer.
TEST(AssignPartitionsTest, AMemberJoiningTakesAboutItsShareFromTheOthers) {
  constexpr uint32_t kPartitions = 256;
  for (size_t count = 1; count <= 4; ++count) {
    SCOPED_TRACE(std::to_string(count) + " members, one joins");
    const auto members = Members(count);
    const auto before = AssignPartitions(members, kPartitions);
    auto grown = members;
    grown.push_back("computed-new");
    const auto after = AssignPartitions(grown, kPartitions);
    size_t moved = 0;
    for (uint32_t p = 0; p < kPartitions; ++p) {
      if (after[p] == before[p]) continue;
      ++moved;
      EXPECT_EQ(after[p], "computed-new") << "partition " << p << " moved between old members";
    }
    // The share counts the newcomer: one member joined by another gives 256 / 2 = 128, so from 64
    // to 204 partitions may move; four joined by a fifth give 51.2, so from 26 to 81.
    const double share = static_cast<double>(kPartitions) / static_cast<double>(grown.size());
    EXPECT_GE(static_cast<double>(moved), share * 0.5);
    EXPECT_LE(static_cast<double>(moved), share * 1.6);
  }
}

TEST(PartitionOfTest, StableInRangeAndSpread) {
  constexpr uint32_t kPartitions = 64;
  constexpr int kDevices = 10000;
  std::vector<size_t> counts(kPartitions, 0);
  for (int d = 0; d < kDevices; ++d) {
    const std::string device = "dev" + std::to_string(d);
    const uint32_t partition = PartitionOf("project-1", "model-7", device, kPartitions);
    // Must stop the test on failure, because `partition` indexes `counts` below.
    ASSERT_LT(partition, kPartitions);
    // A second call with the same arguments shows that nothing is carried over between calls.
    ASSERT_EQ(PartitionOf("project-1", "model-7", device, kPartitions), partition) << device;
    ++counts[partition];
  }
  // 10000 devices over 64 partitions make 156.25 each, so every partition must receive from 94 to
  // 218 devices.
  const double fair = static_cast<double>(kDevices) / kPartitions;
  for (uint32_t p = 0; p < kPartitions; ++p) {
    EXPECT_GE(static_cast<double>(counts[p]), fair * 0.6) << "partition " << p;
    EXPECT_LE(static_cast<double>(counts[p]), fair * 1.4) << "partition " << p;
  }
}

// Each variant differs from the base key in one part only, so a part left out of the hash would
// give equal partitions throughout and `moved` would stay 0.
TEST(PartitionOfTest, EveryPartOfTheDeviceKeyCounts) {
  constexpr uint32_t kPartitions = 64;
  struct Case {
    const char* title;
    std::string project, model, device;
  } variants[] = {
      {"project", "project-2", "model-7", "dev"},
      {"model", "project-1", "model-8", "dev"},
      {"device", "project-1", "model-7", "dev-other"},
  };
  for (const Case& c : variants) {
    SCOPED_TRACE(c.title);
    // Over many devices, changing one part moves most of them.
    int moved = 0;
    for (int d = 0; d < 200; ++d) {
      const std::string suffix = std::to_string(d);
      const uint32_t base = PartitionOf("project-1", "model-7", "dev" + suffix, kPartitions);
      // The suffix is added to the device in both calls, so the project and model variants compare
      // the same device name, while the device variant compares, for example, dev7 with
      // dev-other7.
      const uint32_t changed = PartitionOf(c.project, c.model, c.device + suffix, kPartitions);
      if (base != changed) ++moved;
    }
    // Two unrelated hashes still fall into the same partition about once in 64, so roughly 197 of
    // the 200 are expected to move; 150 leaves room below that.
    EXPECT_GT(moved, 150);
  }
}

}  // namespace
}  // namespace computed::cluster
