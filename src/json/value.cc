/*
 * Implements the parts of Value that depend on its kind: number conversion, member lookup and
 * message text. The kind is the index of the variant's active alternative, so the order of Kind
 * and the order of the types in Data must stay the same.
 */
#include "json/value.h"

namespace computed::json {

bool Value::is_number() const {
  switch (kind()) {
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat32:
    case Kind::kDouble:
      return true;
    default:
      return false;
  }
}

// Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
double Value::as_double() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(std::get<int64_t>(data_));
    case Kind::kUint:
      return static_cast<double>(std::get<uint64_t>(data_));
    case Kind::kFloat32:
      return std::get<float>(data_);
    case Kind::kDouble:
      return std::get<double>(data_);
    default:
      return 0;
  }
}

namespace {

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

// The pointer refers to the member inside this value's own map, so it dangles once that member is
// erased or the value is replaced.
const Value* Value::Find(std::string_view key) const {
  const auto* object = std::get_if<Object>(&data_);
  if (object == nullptr) return nullptr;
  // Small objects, the usual ones, are scanned: keys of another length are
  // passed over at once, where the tree would compare them in order.
  if (object->size() <= 8) {
    for (const auto& [name, member] : *object) {
      if (SameKey(name, key)) return &member;
    }
    return nullptr;
  }
  // The map's std::less<> comparator accepts a string_view, so no temporary string is built for
  // the lookup.
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

// Unlike Find, this inserts a null member when the key is absent. A value that is neither null nor
// an object makes std::get throw std::bad_variant_access.
Value& Value::operator[](std::string_view key) {
  if (is_null()) data_ = Object();
  auto& object = std::get<Object>(data_);
  auto it = object.find(key);
  if (it == object.end()) it = object.emplace(std::string(key), Value()).first;
  return it->second;
}

Object MakeObject(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Object(members.begin(), members.end());
}

// Strings are not quoted, so the list holding "a b" and the list holding "a" and "b" both give "[a
// b]". The text is for messages and cannot be parsed back.
void AppendFormatted(std::string& out, const Value& value, util::Verb verb) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      break;
    case Value::Kind::kBool:
      util::AppendFormatted(out, value.as_bool(), verb);
      break;
    case Value::Kind::kInt:
      util::AppendFormatted(out, *value.get_if<int64_t>(), verb);
      break;
    case Value::Kind::kUint:
      util::AppendFormatted(out, *value.get_if<uint64_t>(), verb);
      break;
    // A 32-bit float is widened first, so 0.1f reaches AppendFloat as about 0.100000001490116.
    case Value::Kind::kFloat32:
    case Value::Kind::kDouble:
      util::AppendFloat(out, value.as_double());
      break;
    case Value::Kind::kString:
      out += value.as_string();
      break;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& element : value.as_array()) {
        if (!first) out += ' ';
        first = false;
        AppendFormatted(out, element, verb);
      }
      out += ']';
      break;
    }
    case Value::Kind::kObject: {
      out += "map[";
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendFormatted(out, member, verb);
      }
      out += ']';
      break;
    }
  }
}

}  // namespace computed::json
