#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "json/value.h"
#include "util/result.h"

namespace computed::json {

// What a decoder sees of one JSON value, whether it comes from parsed text
// (DomNode) or from a dynamic value (ValueNode). Record decoding is written
// once against this interface.
enum class NodeKind { kNull, kBool, kNumber, kString, kArray, kObject };

std::string_view NodeKindName(NodeKind kind);

namespace detail {
// a < b in the order of object keys, inline: keys are short, and a library
// call costs more than the comparison.
inline bool KeyLess(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}
}  // namespace detail

// One element of a parsed JSON text; valid while its parse is.
class DomNode {
 public:
  // Wraps a simdjson::dom::element (passed opaquely to keep simdjson out of
  // this header).
  static DomNode FromElement(const void* element);

  NodeKind kind() const;
  bool Bool() const;
  double Number() const;
  // The number as an integer when it is one exactly.
  bool Int64(int64_t* out) const;
  bool Uint64(uint64_t* out) const;
  std::string_view String() const;
  Value ToValue() const;

  template <class F>
  util::Status ForEachMember(F&& f) const {
    using Fn = std::remove_reference_t<F>;
    return ForEachMemberImpl([](void* c, std::string_view k, const DomNode& n) { return (*static_cast<Fn*>(c))(k, n); },
                             &f);
  }
  template <class F>
  util::Status ForEachElement(F&& f) const {
    using Fn = std::remove_reference_t<F>;
    return ForEachElementImpl([](void* c, const DomNode& n) { return (*static_cast<Fn*>(c))(n); }, &f);
  }
  size_t ArraySize() const;

 private:
  using MemberFn = util::Status (*)(void*, std::string_view, const DomNode&);
  using ElementFn = util::Status (*)(void*, const DomNode&);
  util::Status ForEachMemberImpl(MemberFn fn, void* context) const;
  util::Status ForEachElementImpl(ElementFn fn, void* context) const;

  // Two words, copied one by one: a 16-byte copy of an element just built
  // in two halves would stall on store forwarding.
  uint64_t element_[2];
};

// A dynamic value seen as a JSON node.
class ValueNode {
 public:
  explicit ValueNode(const Value& value) : value_(&value) {}

  NodeKind kind() const;
  bool Bool() const { return value_->as_bool(); }
  double Number() const { return value_->as_double(); }
  bool Int64(int64_t* out) const;
  bool Uint64(uint64_t* out) const;
  std::string_view String() const { return value_->as_string(); }
  Value ToValue() const { return *value_; }

  template <class F>
  util::Status ForEachMember(F&& f) const {
    for (const auto& [key, member] : value_->as_object()) {
      if (auto status = f(std::string_view(key), ValueNode(member)); !status) return status;
    }
    return {};
  }
  template <class F>
  util::Status ForEachElement(F&& f) const {
    for (const auto& element : value_->as_array()) {
      if (auto status = f(ValueNode(element)); !status) return status;
    }
    return {};
  }
  size_t ArraySize() const { return value_->as_array().size(); }

 private:
  const Value* value_;
};

}  // namespace computed::json
