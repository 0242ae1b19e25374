#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "cache/text_table.h"

namespace computed::cache {

// A map from text to a small value (a 64-bit float, a bool or a text) for
// many entries that are never removed: an open-addressing table of 16-byte
// slots whose keys live packed in large blocks, not in a heap node each, and
// whose texts live in a side table. Not safe for concurrent use; the caller
// passes the key's std::hash (computed once for its own sharding too).
class FlatValueMap {
 public:
  // A stored value; a text is viewed in place, valid until the next Store.
  using Value = std::variant<double, bool, std::string_view>;

  std::optional<Value> Find(std::string_view key, size_t hash) const;
  // Stores or replaces.
  void Store(std::string_view key, size_t hash, Value value);
  size_t size() const { return size_; }

 private:
  enum class Kind : uint64_t { kNumber, kBool, kText };
  // `ref` packs, from the low bits up: the key's place in the blocks plus
  // one (0 is an empty slot), the kind of the value, and the top bits of the
  // key's hash. `payload` is the number's bits, the bool, or the text's
  // number in `texts_`.
  struct Slot {
    uint64_t ref = 0;
    uint64_t payload = 0;
  };
  static constexpr int kPlaceBits = 40;
  static constexpr int kKindBits = 2;
  static constexpr uint64_t kPlaceMask = (uint64_t{1} << kPlaceBits) - 1;
  static constexpr uint64_t kKindMask = ((uint64_t{1} << kKindBits) - 1) << kPlaceBits;
  static constexpr uint64_t kHashTagMask = ~(kPlaceMask | kKindMask);
  static constexpr size_t kBlockSize = size_t{1} << 16;

  static uint64_t HashTag(size_t hash) { return static_cast<uint64_t>(hash) & kHashTagMask; }
  static Kind KindOf(const Slot& slot) { return static_cast<Kind>((slot.ref & kKindMask) >> kPlaceBits); }
  static uint64_t PlaceOf(const Slot& slot) { return (slot.ref & kPlaceMask) - 1; }
  // The slot of `key`, or the empty slot where it would go.
  size_t Probe(std::string_view key, size_t hash) const;
  std::string_view KeyAt(uint64_t place) const;
  uint64_t AddKey(std::string_view key);
  void SetValue(Slot& slot, Value value);
  void Grow();

  std::vector<Slot> slots_;
  size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = kBlockSize;  // room left in the last block: none yet
  TextTable texts_;
};

}  // namespace computed::cache
