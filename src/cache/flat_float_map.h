#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace computed::cache {

// A map from text to a 64-bit float for many small entries that are never
// removed: an open-addressing table of 16-byte slots whose keys live packed
// in large blocks, not in a heap node each. Not safe for concurrent use; the
// caller passes the key's std::hash (computed once for its own sharding too).
class FlatFloatMap {
 public:
  std::optional<double> Find(std::string_view key, size_t hash) const;
  // Stores or replaces.
  void Store(std::string_view key, size_t hash, double value);
  size_t size() const { return size_; }

 private:
  // `ref` packs the key's place in the blocks (plus one; 0 is an empty slot)
  // in the low 40 bits and the top 24 bits of its hash above them.
  struct Slot {
    uint64_t ref = 0;
    double value = 0;
  };
  static constexpr int kPlaceBits = 40;
  static constexpr uint64_t kPlaceMask = (uint64_t{1} << kPlaceBits) - 1;
  static constexpr size_t kBlockSize = size_t{1} << 16;

  static uint64_t HashTag(size_t hash) { return (static_cast<uint64_t>(hash) >> kPlaceBits) << kPlaceBits; }
  // The slot of `key`, or the empty slot where it would go.
  size_t Probe(std::string_view key, size_t hash) const;
  std::string_view KeyAt(uint64_t place) const;
  uint64_t AddKey(std::string_view key);
  void Grow();

  std::vector<Slot> slots_;
  size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = kBlockSize;  // room left in the last block: none yet
};

}  // namespace computed::cache
