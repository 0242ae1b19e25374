#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace computed::cache {

// Texts held by number, for a table whose slots are too small to hold a
// text: the slot keeps the number. Storing a text again under the same
// number overwrites it in place, and the numbers of released texts are given
// out again, so the table grows with the texts held, not with the stores.
class TextTable {
 public:
  uint64_t Add(std::string_view text) {
    if (free_.empty()) {
      texts_.emplace_back(text);
      return texts_.size() - 1;
    }
    const uint64_t index = free_.back();
    free_.pop_back();
    texts_[index].assign(text);
    return index;
  }
  void Set(uint64_t index, std::string_view text) { texts_[index].assign(text); }
  std::string_view At(uint64_t index) const { return texts_[index]; }
  // Frees the text's memory now; its number goes to a later Add.
  void Release(uint64_t index) {
    std::string().swap(texts_[index]);
    free_.push_back(index);
  }

 private:
  std::vector<std::string> texts_;
  std::vector<uint64_t> free_;
};

}  // namespace computed::cache
