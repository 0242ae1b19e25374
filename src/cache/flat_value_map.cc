/*
 * Stores values in a linear-probing table whose slots point to keys packed in blocks. Store makes
 * room first, then finds or claims a slot through Probe, and SetValue writes the payload and its
 * kind. Keys are never moved once written, so growing rearranges only the slots.
 */
#include "cache/flat_value_map.h"

#include <bit>
#include <cstring>
#include <functional>

namespace computed::cache {
namespace {

// A key's length is written before it: one byte below 255, else 255 and
// four bytes.
size_t LengthBytes(size_t length) { return length < 255 ? 1 : 5; }

}  // namespace

std::optional<FlatValueMap::Value> FlatValueMap::Find(std::string_view key, size_t hash) const {
  // Without slots the mask in Probe would wrap round and index outside the table.
  if (slots_.empty()) return std::nullopt;
  const Slot& slot = slots_[Probe(key, hash)];
  if (slot.ref == 0) return std::nullopt;
  switch (KindOf(slot)) {
    case Kind::kNumber: return std::bit_cast<double>(slot.payload);
    case Kind::kBool: return slot.payload != 0;
    case Kind::kText: return texts_.At(slot.payload);
  }
  return std::nullopt;
}

// With 16 slots the 13th key triggers growth, as 13 * 5 = 65 exceeds 16 * 4 = 64. The first Store
// always grows, from zero slots to 16.
void FlatValueMap::Store(std::string_view key, size_t hash, Value value) {
  // Grow at a load of 4/5: linear probing stays short.
  if ((size_ + 1) * 5 > slots_.size() * 4) Grow();
  Slot& slot = slots_[Probe(key, hash)];
  if (slot.ref == 0) {
    slot.ref = HashTag(hash) | (AddKey(key) + 1);  // of the number kind, holding no text
    ++size_;
  }
  SetValue(slot, value);
}

void FlatValueMap::SetValue(Slot& slot, Value value) {
  const bool had_text = KindOf(slot) == Kind::kText;
  Kind kind = Kind::kNumber;
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    kind = Kind::kText;
    if (had_text) {
      texts_.Set(slot.payload, *text);
    } else {
      slot.payload = texts_.Add(*text);
    }
  } else {
    // Must come before the payload is overwritten, since that holds the text's number.
    if (had_text) texts_.Release(slot.payload);
    if (const auto* flag = std::get_if<bool>(&value)) {
      kind = Kind::kBool;
      slot.payload = *flag ? 1 : 0;
    } else {
      slot.payload = std::bit_cast<uint64_t>(std::get<double>(value));
    }
  }
  slot.ref = (slot.ref & ~kKindMask) | (static_cast<uint64_t>(kind) << kPlaceBits);
}

// Ends only because Store keeps at least one slot empty. The mask needs a power-of-two slot count,
// which Grow keeps by doubling from 16.
size_t FlatValueMap::Probe(std::string_view key, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = HashTag(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.ref == 0) return i;
    // The hash bits are compared first, so most foreign keys are passed over without reading their
    // text.
    if ((slot.ref & kHashTagMask) == tag && KeyAt(PlaceOf(slot)) == key) return i;
  }
}

std::string_view FlatValueMap::KeyAt(uint64_t place) const {
  const char* at = blocks_[place / kBlockSize].get() + place % kBlockSize;
  size_t length = static_cast<unsigned char>(*at);
  if (length < 255) return {at + 1, length};
  uint32_t long_length = 0;
  std::memcpy(&long_length, at + 1, sizeof long_length);
  return {at + 5, long_length};
}

uint64_t FlatValueMap::AddKey(std::string_view key) {
  const size_t need = LengthBytes(key.size()) + key.size();
  if (need > kBlockSize - block_used_) {
    // A key longer than a block gets a block of its own; places stay
    // block * kBlockSize + offset since it starts at offset 0.
    blocks_.push_back(std::make_unique<char[]>(need > kBlockSize ? need : kBlockSize));
    block_used_ = 0;
  }
  char* at = blocks_.back().get() + block_used_;
  // Offset 10 in the second block gives 65536 + 10 = 65546, which KeyAt splits again by division
  // and remainder.
  const uint64_t place = (blocks_.size() - 1) * kBlockSize + block_used_;
  if (key.size() < 255) {
    *at = static_cast<char>(key.size());
  } else {
    *at = static_cast<char>(255);
    const auto length = static_cast<uint32_t>(key.size());
    std::memcpy(at + 1, &length, sizeof length);
  }
  std::memcpy(at + LengthBytes(key.size()), key.data(), key.size());
  // An oversized block is marked full, so the next key opens a new block and no offset reaches
  // kBlockSize.
  block_used_ = need > kBlockSize ? kBlockSize : block_used_ + need;
  return place;
}

void FlatValueMap::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.ref == 0) continue;
    // A slot keeps only the top bits of the hash, so the rest is computed again. It must be the
    // same hash function the callers use, or Probe would look in the wrong place after growth.
    const size_t hash = std::hash<std::string_view>{}(KeyAt(PlaceOf(slot)));
    size_t i = hash & mask;
    while (slots_[i].ref != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

}  // namespace computed::cache
