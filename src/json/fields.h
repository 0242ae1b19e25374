#pragma once

// Field tables: one table per record drives both reading and writing its
// JSON form.
//
//   struct Point { std::string Name; double X = 0; std::optional<Object> Extra; };
//   const json::FieldTable<Point>& JsonFields(const Point*) {
//     static const json::FieldTable<Point> table("Point", {
//         json::Field<&Point::Name>("name", json::kOmitEmpty),
//         json::Field<&Point::X>("x"),
//         json::Field<&Point::Extra>("extra"),
//     });
//     return table;
//   }
//
// Writing: fields in declaration order; a kOmitEmpty field is left out when
// false, zero, "", null, or an empty list or object (a nested record is never
// left out). Reading: a key matches a field exactly, else regardless of ASCII
// case; unknown keys are ignored; null leaves a field as it is (it empties an
// optional and a dynamic value); a value of the wrong type is an error that
// names the record and the key.
//
// Member types: bool, integers, float, double, std::string, Value (any
// JSON value; numbers become doubles), std::vector<T>, std::map<std::string,
// T> (Object included), std::optional<T> (absent is null: a nil map, list or
// pointer), and records with a JsonFields overload.

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "json/node.h"
#include "json/value.h"
#include "json/writer.h"
#include "util/result.h"

namespace computed::json {

enum class Omit { kNever, kEmpty };
inline constexpr Omit kOmitEmpty = Omit::kEmpty;

struct DecodeOptions {
  // Configuration decoding: numbers and booleans may be given as text (and
  // the reverse), a list of texts as one comma-separated text.
  bool lenient = false;
};

// State of one decoding: options and where it stands, for error messages.
class Decoder {
 public:
  explicit Decoder(DecodeOptions options = {}) : options_(options) {}
  const DecodeOptions& options() const { return options_; }

  // "json: cannot unmarshal string into field Tag.fixed of type float64".
  util::Error TypeError(std::string_view got, std::string_view want) const;

  struct Scope {
    Decoder& decoder;
    std::string_view record, key;
    ~Scope() {
      decoder.record_ = record;
      decoder.key_ = key;
    }
  };
  [[nodiscard]] Scope Enter(std::string_view record, std::string_view key) {
    Scope saved{*this, record_, key_};
    record_ = record;
    key_ = key;
    return saved;
  }

 private:
  DecodeOptions options_;
  std::string_view record_, key_;
};

template <class T, class = void>
struct Traits;

template <class R>
class FieldTable;

template <class R>
concept Record = requires(const R* r) {
  { JsonFields(r) } -> std::same_as<const FieldTable<R>&>;
};

// ----- field definitions -----------------------------------------------------

template <class R>
struct FieldDef {
  std::string_view key;
  Omit omit = Omit::kNever;
  bool (*is_empty)(const R&) = nullptr;
  bool (*write)(std::string&, const R&) = nullptr;
  util::Status (*read_dom)(const DomNode&, R&, Decoder&) = nullptr;
  util::Status (*read_value)(const ValueNode&, R&, Decoder&) = nullptr;
};

namespace detail {
template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Class = C;
  using Type = T;
};
}  // namespace detail

template <auto Member>
FieldDef<typename detail::MemberPointer<decltype(Member)>::Class> Field(std::string_view key, Omit omit = Omit::kNever) {
  using R = typename detail::MemberPointer<decltype(Member)>::Class;
  using T = typename detail::MemberPointer<decltype(Member)>::Type;
  FieldDef<R> def;
  def.key = key;
  def.omit = omit;
  def.is_empty = [](const R& r) { return Traits<T>::IsEmpty(r.*Member); };
  def.write = [](std::string& out, const R& r) { return Traits<T>::Write(out, r.*Member); };
  def.read_dom = [](const DomNode& n, R& r, Decoder& d) { return Traits<T>::Read(n, r.*Member, d); };
  def.read_value = [](const ValueNode& n, R& r, Decoder& d) { return Traits<T>::Read(n, r.*Member, d); };
  return def;
}

template <class R>
class FieldTable {
 public:
  FieldTable(std::string_view name, std::vector<FieldDef<R>> fields) : name_(name), fields_(std::move(fields)) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      std::string prefix;
      AppendQuoted(prefix, fields_[i].key);
      prefix += ':';
      prefixes_.push_back(std::move(prefix));
      exact_.emplace(fields_[i].key, i);
      folded_.emplace(Fold(fields_[i].key), i);
    }
  }

  std::string_view name() const { return name_; }
  const std::vector<FieldDef<R>>& fields() const { return fields_; }
  // The quoted key and colon that precede field i on writing.
  const std::string& prefix(size_t i) const { return prefixes_[i]; }

  // The field of `key`: exact match first, then regardless of ASCII case.
  const FieldDef<R>* Find(std::string_view key) const {
    size_t i = IndexOf(key, fields_.size());
    return i == kNone ? nullptr : &fields_[i];
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);
  // The index of the field of `key`, or kNone. Field `expected` is tried
  // first: writers, ours included, put fields in declaration order.
  size_t IndexOf(std::string_view key, size_t expected) const {
    if (expected < fields_.size() && SameKey(fields_[expected].key, key)) return expected;
    if (auto it = exact_.find(key); it != exact_.end()) return it->second;
    if (auto it = folded_.find(Fold(key)); it != folded_.end()) return it->second;
    return kNone;
  }

 private:
  // Equality of short keys without a library call.
  static bool SameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  static std::string Fold(std::string_view key) {
    std::string folded(key);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
  }

  std::string_view name_;
  std::vector<FieldDef<R>> fields_;
  std::vector<std::string> prefixes_;
  std::unordered_map<std::string_view, size_t> exact_;
  std::unordered_map<std::string, size_t> folded_;
};

// ----- scalar traits ----------------------------------------------------------

namespace detail {

// Parses a whole text as a number (lenient decoding).
bool ParseDouble(std::string_view text, double* out);
bool ParseInt64(std::string_view text, int64_t* out);
bool ParseUint64(std::string_view text, uint64_t* out);
bool ParseBool(std::string_view text, bool* out);
// Splits a comma-separated text into trimmed items.
std::vector<std::string> SplitList(std::string_view text);
// The JSON of a scalar node as text (lenient decoding of numbers into text).
std::string ScalarText(double number);

extern thread_local double last_unsupported_number;

}  // namespace detail

template <>
struct Traits<bool> {
  static constexpr std::string_view kName = "bool";
  static bool IsEmpty(bool v) { return !v; }
  static bool Write(std::string& out, bool v) {
    out += v ? "true" : "false";
    return true;
  }
  template <class N>
  static util::Status Read(const N& node, bool& v, Decoder& d) {
    switch (node.kind()) {
      case NodeKind::kNull:
        return {};
      case NodeKind::kBool:
        v = node.Bool();
        return {};
      case NodeKind::kNumber:
        if (d.options().lenient) {
          v = node.Number() != 0;
          return {};
        }
        break;
      case NodeKind::kString:
        if (d.options().lenient) {
          if (node.String().empty()) {
            v = false;
            return {};
          }
          if (detail::ParseBool(node.String(), &v)) return {};
        }
        break;
      default:
        break;
    }
    return d.TypeError(NodeKindName(node.kind()), kName);
  }
};

template <class T>
struct Traits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view kName = std::is_signed_v<T> ? "int64" : "uint64";
  static bool IsEmpty(T v) { return v == 0; }
  static bool Write(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) {
      util::AppendFormatted(out, static_cast<int64_t>(v), util::Verb::kDecimal);
    } else {
      util::AppendFormatted(out, static_cast<uint64_t>(v), util::Verb::kDecimal);
    }
    return true;
  }
  template <class N>
  static util::Status Read(const N& node, T& v, Decoder& d) {
    switch (node.kind()) {
      case NodeKind::kNull:
        return {};
      case NodeKind::kNumber:
        if (Store(node, v)) return {};
        if (d.options().lenient && std::isfinite(node.Number())) {
          // Configuration values are truncated, as a weak decoder does.
          return Assign(static_cast<long double>(std::trunc(node.Number())), v, d);
        }
        break;
      case NodeKind::kBool:
        if (d.options().lenient) {
          v = node.Bool() ? 1 : 0;
          return {};
        }
        break;
      case NodeKind::kString:
        if (d.options().lenient) {
          if (node.String().empty()) {
            v = 0;
            return {};
          }
          if constexpr (std::is_signed_v<T>) {
            int64_t parsed;
            if (detail::ParseInt64(node.String(), &parsed)) return Assign(static_cast<long double>(parsed), v, d);
          } else {
            uint64_t parsed;
            if (detail::ParseUint64(node.String(), &parsed)) return Assign(static_cast<long double>(parsed), v, d);
          }
        }
        break;
      default:
        break;
    }
    return d.TypeError(NodeKindName(node.kind()), kName);
  }

 private:
  template <class N>
  static bool Store(const N& node, T& v) {
    if constexpr (std::is_signed_v<T>) {
      int64_t i;
      if (!node.Int64(&i) || i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
      v = static_cast<T>(i);
    } else {
      uint64_t u;
      if (!node.Uint64(&u) || u > std::numeric_limits<T>::max()) return false;
      v = static_cast<T>(u);
    }
    return true;
  }
  static util::Status Assign(long double x, T& v, Decoder& d) {
    if (x < static_cast<long double>(std::numeric_limits<T>::min()) ||
        x > static_cast<long double>(std::numeric_limits<T>::max())) {
      return d.TypeError("number", kName);
    }
    v = static_cast<T>(x);
    return {};
  }
};

template <class T>
struct Traits<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr std::string_view kName = sizeof(T) == 4 ? "float32" : "float64";
  static bool IsEmpty(T v) { return v == 0; }
  static bool Write(std::string& out, T v) {
    if constexpr (sizeof(T) == 4) {
      if (!AppendValue(out, Value(v))) {
        detail::last_unsupported_number = v;
        return false;
      }
      return true;
    } else {
      if (!AppendNumber(out, v)) {
        detail::last_unsupported_number = v;
        return false;
      }
      return true;
    }
  }
  template <class N>
  static util::Status Read(const N& node, T& v, Decoder& d) {
    switch (node.kind()) {
      case NodeKind::kNull:
        return {};
      case NodeKind::kNumber:
        v = static_cast<T>(node.Number());
        return {};
      case NodeKind::kBool:
        if (d.options().lenient) {
          v = node.Bool() ? 1 : 0;
          return {};
        }
        break;
      case NodeKind::kString:
        if (d.options().lenient) {
          double parsed = 0;
          if (node.String().empty() || detail::ParseDouble(node.String(), &parsed)) {
            v = static_cast<T>(parsed);
            return {};
          }
        }
        break;
      default:
        break;
    }
    return d.TypeError(NodeKindName(node.kind()), kName);
  }
};

template <>
struct Traits<std::string> {
  static constexpr std::string_view kName = "string";
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static bool Write(std::string& out, const std::string& v) {
    AppendQuoted(out, v);
    return true;
  }
  template <class N>
  static util::Status Read(const N& node, std::string& v, Decoder& d) {
    switch (node.kind()) {
      case NodeKind::kNull:
        return {};
      case NodeKind::kString:
        v.assign(node.String());
        return {};
      case NodeKind::kNumber:
        if (d.options().lenient) {
          v = detail::ScalarText(node.Number());
          return {};
        }
        break;
      case NodeKind::kBool:
        if (d.options().lenient) {
          v = node.Bool() ? "1" : "0";
          return {};
        }
        break;
      default:
        break;
    }
    return d.TypeError(NodeKindName(node.kind()), kName);
  }
};

// A field of type any: numbers read as 64-bit floats; left out only when null.
template <>
struct Traits<Value> {
  static constexpr std::string_view kName = "any";
  static bool IsEmpty(const Value& v) { return v.is_null(); }
  static bool Write(std::string& out, const Value& v) {
    if (AppendValue(out, v)) return true;
    detail::last_unsupported_number = std::numeric_limits<double>::quiet_NaN();
    return false;
  }
  template <class N>
  static util::Status Read(const N& node, Value& v, Decoder&) {
    v = node.ToValue();
    return {};
  }
};

// ----- containers -------------------------------------------------------------

namespace detail {

// Reads the members of an object node into a map: members are added to what
// the map holds, and of duplicate keys the last one wins. Writers usually sort
// keys, so a key beyond the last one is appended without a search.
template <class Map, class N>
util::Status ReadMembers(const N& node, Map& map, Decoder& d) {
  using T = typename Map::mapped_type;
  return node.ForEachMember([&](std::string_view key, const N& member) -> util::Status {
    typename Map::iterator it;
    if (map.empty() || KeyLess(std::prev(map.end())->first, key)) {
      if constexpr (std::is_same_v<T, Value>) {
        // A dynamic value is built in place.
        map.emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(key),
                         std::forward_as_tuple(member.ToValue()));
        return {};
      }
      it = map.emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
    } else {
      bool inserted;
      std::tie(it, inserted) = map.try_emplace(std::string(key));
      if (!inserted) it->second = T{};
    }
    return Traits<T>::Read(member, it->second, d);
  });
}

}  // namespace detail

template <class T>
struct Traits<std::vector<T>> {
  static constexpr std::string_view kName = "array";
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static bool Write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      if (!Traits<T>::Write(out, v[i])) return false;
    }
    out += ']';
    return true;
  }
  template <class N>
  static util::Status Read(const N& node, std::vector<T>& v, Decoder& d) {
    switch (node.kind()) {
      case NodeKind::kNull:
        v.clear();
        return {};
      case NodeKind::kArray: {
        std::vector<T> result;
        result.reserve(node.ArraySize());
        auto status = node.ForEachElement([&](const N& element) -> util::Status {
          result.emplace_back();
          return Traits<T>::Read(element, result.back(), d);
        });
        if (!status) return status;
        v = std::move(result);
        return {};
      }
      default:
        if (d.options().lenient) return ReadLenient(node, v, d);
        return d.TypeError(NodeKindName(node.kind()), kName);
    }
  }

 private:
  // A comma-separated text for a list of texts; any other single value as a
  // list of one.
  template <class N>
  static util::Status ReadLenient(const N& node, std::vector<T>& v, Decoder& d) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (node.kind() == NodeKind::kString) {
        v = node.String().empty() ? std::vector<std::string>{} : detail::SplitList(node.String());
        return {};
      }
    }
    T element{};
    if (auto status = Traits<T>::Read(node, element, d); !status) return status;
    v.assign(1, std::move(element));
    return {};
  }
};

template <class T>
struct Traits<std::map<std::string, T, std::less<>>> {
  using Map = std::map<std::string, T, std::less<>>;
  static constexpr std::string_view kName = "object";
  static bool IsEmpty(const Map& v) { return v.empty(); }
  static bool Write(std::string& out, const Map& v) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : v) {
      if (!first) out += ',';
      first = false;
      AppendQuoted(out, key);
      out += ':';
      if (!Traits<T>::Write(out, member)) return false;
    }
    out += '}';
    return true;
  }
  template <class N>
  static util::Status Read(const N& node, Map& v, Decoder& d) {
    if (node.kind() == NodeKind::kNull) {
      v.clear();
      return {};
    }
    if (node.kind() != NodeKind::kObject) return d.TypeError(NodeKindName(node.kind()), kName);
    return detail::ReadMembers(node, v, d);
  }
};

template <class T>
struct Traits<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  using Same = Traits<std::map<std::string, T, std::less<>>>;
  static constexpr std::string_view kName = "object";
  static bool IsEmpty(const Map& v) { return v.empty(); }
  static bool Write(std::string& out, const Map& v) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : v) {
      if (!first) out += ',';
      first = false;
      AppendQuoted(out, key);
      out += ':';
      if (!Traits<T>::Write(out, member)) return false;
    }
    out += '}';
    return true;
  }
  template <class N>
  static util::Status Read(const N& node, Map& v, Decoder& d) {
    if (node.kind() == NodeKind::kNull) {
      v.clear();
      return {};
    }
    if (node.kind() != NodeKind::kObject) return d.TypeError(NodeKindName(node.kind()), kName);
    return detail::ReadMembers(node, v, d);
  }
};

// A value that may be absent: written as null, left out when absent (and,
// for a map or list, when empty).
template <class T>
struct Traits<std::optional<T>> {
  static constexpr std::string_view kName = Traits<T>::kName;
  static bool IsEmpty(const std::optional<T>& v) {
    if (!v.has_value()) return true;
    if constexpr (requires(const T& t) { t.empty(); }) {
      return v->empty();
    } else {
      return false;
    }
  }
  static bool Write(std::string& out, const std::optional<T>& v) {
    if (!v.has_value()) {
      out += "null";
      return true;
    }
    return Traits<T>::Write(out, *v);
  }
  template <class N>
  static util::Status Read(const N& node, std::optional<T>& v, Decoder& d) {
    if (node.kind() == NodeKind::kNull) {
      v.reset();
      return {};
    }
    if (!v.has_value()) v.emplace();
    return Traits<T>::Read(node, *v, d);
  }
};

// ----- records ----------------------------------------------------------------

template <class R, class N>
util::Status ReadRecord(const N& node, R& r, Decoder& d) {
  const FieldTable<R>& table = JsonFields(static_cast<const R*>(nullptr));
  if (node.kind() == NodeKind::kNull) return {};
  if (node.kind() != NodeKind::kObject) return d.TypeError(NodeKindName(node.kind()), table.name());
  size_t expected = 0;
  return node.ForEachMember([&](std::string_view key, const N& member) -> util::Status {
    size_t index = table.IndexOf(key, expected);
    if (index == FieldTable<R>::kNone) return {};
    expected = index + 1;
    const FieldDef<R>& field = table.fields()[index];
    auto scope = d.Enter(table.name(), field.key);
    if constexpr (std::is_same_v<N, DomNode>) {
      return field.read_dom(member, r, d);
    } else {
      return field.read_value(member, r, d);
    }
  });
}

template <class R>
bool WriteRecord(std::string& out, const R& r) {
  const FieldTable<R>& table = JsonFields(static_cast<const R*>(nullptr));
  out += '{';
  bool first = true;
  const auto& fields = table.fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldDef<R>& field = fields[i];
    if (field.omit == Omit::kEmpty && field.is_empty(r)) continue;
    if (!first) out += ',';
    first = false;
    out += table.prefix(i);
    if (!field.write(out, r)) return false;
  }
  out += '}';
  return true;
}

template <Record R>
struct Traits<R> {
  static constexpr std::string_view kName = "record";
  static bool IsEmpty(const R&) { return false; }
  static bool Write(std::string& out, const R& r) { return WriteRecord(out, r); }
  template <class N>
  static util::Status Read(const N& node, R& r, Decoder& d) {
    return ReadRecord(node, r, d);
  }
};

// ----- entry points -------------------------------------------------------------

namespace detail {
// A parsed text's root; `parse` keeps a large text's own parser alive.
struct ParsedNode {
  DomNode root;
  std::shared_ptr<void> parse;
};
util::Result<ParsedNode> ParseNode(std::string_view text);
}  // namespace detail

// Decodes JSON text into `out` (a record, a container or a scalar).
template <class T>
util::Status Unmarshal(std::string_view text, T& out, DecodeOptions options = {}) {
  auto node = detail::ParseNode(text);
  if (!node) return node.error();
  Decoder decoder(options);
  return Traits<T>::Read(node->root, out, decoder);
}

// Decodes a dynamic value into `out`, as if it were written and read again.
template <class T>
util::Status Decode(const Value& value, T& out, DecodeOptions options = {}) {
  Decoder decoder(options);
  return Traits<T>::Read(ValueNode(value), out, decoder);
}

// Appends the JSON of `value`; false when it holds a NaN or an infinity.
template <class T>
bool AppendJson(std::string& out, const T& value) {
  return Traits<T>::Write(out, value);
}

// The JSON of `value`; an error when it holds a NaN or an infinity.
template <class T>
util::Result<std::string> Marshal(const T& value) {
  std::string out;
  out.reserve(512);  // one allocation for most records
  if (!Traits<T>::Write(out, value)) return UnsupportedValueError(detail::last_unsupported_number);
  return out;
}

// The dynamic value of `value`'s JSON form (records become objects keyed by
// their JSON keys, under their omission rules).
template <class T>
util::Result<Value> ToValue(const T& value) {
  auto text = Marshal(value);
  if (!text) return text.error();
  Value result;
  auto node = detail::ParseNode(*text);
  if (!node) return node.error();
  return node->root.ToValue();
}

}  // namespace computed::json
