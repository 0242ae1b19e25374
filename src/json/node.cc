/*
 * Carries parsed simdjson elements as two raw 64-bit words and answers questions about them, and
 * adds the exact integer reads for dynamic values. Each DomNode method rebuilds the element from
 * its words, then asks simdjson, so the node owns nothing and its strings and children still point
 * into the parse. ToValue is the way out: it recursively builds a value with its own storage. The
 * typed reads expect the caller to have looked at kind() first.
 */
#include "json/node.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>

#include "json/dom.h"

namespace computed::json {
namespace {

using simdjson::dom::element;
// Element and FromElement move exactly two 8-byte halves, which is only valid while an element has
// this size and can be copied as bytes.
static_assert(sizeof(element) == 16 && std::is_trivially_copyable_v<element>);

element Element(const uint64_t* storage) {
  element e;
  auto* bytes = reinterpret_cast<unsigned char*>(&e);
  std::memcpy(bytes, &storage[0], 8);
  std::memcpy(bytes + 8, &storage[1], 8);
  return e;
}

bool DoubleToInt64(double d, int64_t* out) {
  // The upper bound is strict because 2^63 is itself a double but does not fit, and casting it
  // would be undefined. The negated test also turns NaN away, since NaN fails both comparisons.
  // 3.0 gives 3; 3.5 gives false and leaves `out` alone.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

bool DoubleToUint64(double d, uint64_t* out) {
  // -0.0 passes `d >= 0` and gives 0; -1.0 and 2^64 are refused before the cast.
  if (!(d >= 0 && d < 18446744073709551616.0) || std::trunc(d) != d) return false;
  *out = static_cast<uint64_t>(d);
  return true;
}

Value ElementToValue(element e) {
  using Type = simdjson::dom::element_type;
  switch (e.type()) {
    case Type::NULL_VALUE:
      return Value();
    case Type::BOOL:
      return Value(bool(e));
    case Type::INT64:
    case Type::UINT64:
    case Type::DOUBLE:
      // Integers become doubles here too, so 9007199254740993 turns into 9007199254740992. Code
      // that needs the exact integer has to call Int64 or Uint64 on the node instead.
      return Value(detail::DomNumber(e));
    case Type::STRING:
      // Copies the text, as the view points into the parser's buffer and the Value may outlive it.
      return Value(std::string(std::string_view(e)));
    case Type::ARRAY: {
      simdjson::dom::array source(e);
      Array array;
      array.reserve(source.size());
      for (element child : source) array.push_back(ElementToValue(child));
      return Value(std::move(array));
    }
    case Type::OBJECT: {
      Object object;
      for (auto field : simdjson::dom::object(e)) {
        // Sorted keys (the usual case) are appended without a search; else
        // assigning, not emplacing: the last of duplicate keys wins.
        if (object.empty() || detail::KeyLess(std::prev(object.end())->first, field.key)) {
          object.emplace_hint(object.end(), field.key, ElementToValue(field.value));
        } else {
          // An equal key also fails KeyLess and lands here. With keys a, c, b, a, the first two
          // are appended, b is searched into place, and the last a replaces the first one's value.
          object.insert_or_assign(std::string(field.key), ElementToValue(field.value));
        }
      }
      return Value(std::move(object));
    }
  }
  return Value();
}

}  // namespace

std::string_view NodeKindName(NodeKind kind) {
  switch (kind) {
    case NodeKind::kNull: return "null";
    case NodeKind::kBool: return "bool";
    case NodeKind::kNumber: return "number";
    case NodeKind::kString: return "string";
    case NodeKind::kArray: return "array";
    case NodeKind::kObject: return "object";
  }
  return "value";
}

// `e` must point to a live element. Its words are copied, so it may be a loop variable, but the
// document behind it must stay.
DomNode DomNode::FromElement(const void* e) {
  DomNode node;
  const auto* bytes = static_cast<const unsigned char*>(e);
  std::memcpy(&node.element_[0], bytes, 8);
  std::memcpy(&node.element_[1], bytes + 8, 8);
  return node;
}

NodeKind DomNode::kind() const {
  using Type = simdjson::dom::element_type;
  switch (Element(element_).type()) {
    case Type::NULL_VALUE: return NodeKind::kNull;
    case Type::BOOL: return NodeKind::kBool;
    case Type::INT64:
    case Type::UINT64:
    case Type::DOUBLE: return NodeKind::kNumber;
    case Type::STRING: return NodeKind::kString;
    case Type::ARRAY: return NodeKind::kArray;
    case Type::OBJECT: return NodeKind::kObject;
  }
  return NodeKind::kNull;
}

bool DomNode::Bool() const { return bool(Element(element_)); }
double DomNode::Number() const { return detail::DomNumber(Element(element_)); }

bool DomNode::Int64(int64_t* out) const {
  element e = Element(element_);
  // Switching on the stored type keeps integers away from double, which would round those beyond
  // 2^53.
  switch (e.type()) {
    case simdjson::dom::element_type::INT64:
      *out = int64_t(e);
      return true;
    case simdjson::dom::element_type::UINT64: {
      uint64_t u = uint64_t(e);
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      *out = static_cast<int64_t>(u);
      return true;
    }
    default:
      // Floats count when whole: 1e3 gives 1000.
      return DoubleToInt64(double(e), out);
  }
}

bool DomNode::Uint64(uint64_t* out) const {
  element e = Element(element_);
  switch (e.type()) {
    case simdjson::dom::element_type::UINT64:
      *out = uint64_t(e);
      return true;
    case simdjson::dom::element_type::INT64: {
      int64_t i = int64_t(e);
      // A cast would wrap -1 to 18446744073709551615.
      if (i < 0) return false;
      *out = static_cast<uint64_t>(i);
      return true;
    }
    default:
      return DoubleToUint64(double(e), out);
  }
}

std::string_view DomNode::String() const { return std::string_view(Element(element_)); }

Value DomNode::ToValue() const { return ElementToValue(Element(element_)); }

// simdjson keeps this count in 24 bits, so it saturates at 16777215 for longer arrays.
size_t DomNode::ArraySize() const { return simdjson::dom::array(Element(element_)).size(); }

// Visits members in document order, duplicates included, whereas ToValue keeps only the last. The
// first failing status ends the walk and is returned. `child` lives for one call, so a callback
// that keeps it must copy it.
util::Status DomNode::ForEachMemberImpl(MemberFn fn, void* context) const {
  for (auto field : simdjson::dom::object(Element(element_))) {
    DomNode child = FromElement(&field.value);
    if (auto status = fn(context, field.key, child); !status) return status;
  }
  return {};
}

util::Status DomNode::ForEachElementImpl(ElementFn fn, void* context) const {
  for (element child : simdjson::dom::array(Element(element_))) {
    DomNode node = FromElement(&child);
    if (auto status = fn(context, node); !status) return status;
  }
  return {};
}

NodeKind ValueNode::kind() const {
  switch (value_->kind()) {
    case Value::Kind::kNull: return NodeKind::kNull;
    case Value::Kind::kBool: return NodeKind::kBool;
    case Value::Kind::kString: return NodeKind::kString;
    case Value::Kind::kArray: return NodeKind::kArray;
    case Value::Kind::kObject: return NodeKind::kObject;
    // Covers the several numeric kinds; a new non-numeric kind in Value would need its own case
    // above.
    default: return NodeKind::kNumber;
  }
}

bool ValueNode::Int64(int64_t* out) const {
  if (const auto* i = value_->get_if<int64_t>()) {
    *out = *i;
    return true;
  }
  if (const auto* u = value_->get_if<uint64_t>()) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(*u);
    return true;
  }
  // Reached when neither integer type is held, so a stored 5.0 still reads as 5.
  return DoubleToInt64(value_->as_double(), out);
}

bool ValueNode::Uint64(uint64_t* out) const {
  if (const auto* u = value_->get_if<uint64_t>()) {
    *out = *u;
    return true;
  }
  if (const auto* i = value_->get_if<int64_t>()) {
    if (*i < 0) return false;
    *out = static_cast<uint64_t>(*i);
    return true;
  }
  return DoubleToUint64(value_->as_double(), out);
}

}  // namespace computed::json
