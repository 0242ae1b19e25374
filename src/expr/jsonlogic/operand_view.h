#pragma once

#include <cstddef>
#include <utility>

#include "json/value.h"

namespace computed::expr::jsonlogic {

// The evaluated operands of one rule, read in place: either the list the
// interpreter built, or a compiled rule's literals and results side by side
// (by pointer, so that literals are not copied).
class OperandView {
 public:
  OperandView(const json::Array& list) : values_(list.data()), size_(list.size()) {}  // NOLINT
  OperandView(const json::Value* const* pointers, size_t size) : pointers_(pointers), size_(size) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const json::Value& operator[](size_t i) const { return pointers_ != nullptr ? *pointers_[i] : values_[i]; }
  const json::Value& back() const { return (*this)[size_ - 1]; }

 private:
  const json::Value* values_ = nullptr;
  const json::Value* const* pointers_ = nullptr;
  size_t size_;
};

// What a list operator gives: one of its operands, by position, or a value
// of its own. The caller takes the operand (moving what it owns).
struct ListOutcome {
  static constexpr size_t kOwnValue = static_cast<size_t>(-1);
  size_t operand = kOwnValue;
  json::Value value;

  static ListOutcome Operand(size_t index) { return {index, json::Value()}; }
  static ListOutcome Own(json::Value value) { return {kOwnValue, std::move(value)}; }
};

}  // namespace computed::expr::jsonlogic
