#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/format.h"

namespace computed::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// A dynamic value: what a JSON reader or a typed record produces. Numbers read
// from JSON are 64-bit floats; signed and unsigned integers and 32-bit floats
// come from typed records.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat32, kDouble, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}                                           // NOLINT
  Value(bool b) : data_(b) {}                                         // NOLINT
  Value(int i) : data_(static_cast<int64_t>(i)) {}                    // NOLINT
  Value(long i) : data_(static_cast<int64_t>(i)) {}                   // NOLINT
  Value(long long i) : data_(static_cast<int64_t>(i)) {}              // NOLINT
  Value(unsigned u) : data_(static_cast<uint64_t>(u)) {}              // NOLINT
  Value(unsigned long u) : data_(static_cast<uint64_t>(u)) {}         // NOLINT
  Value(unsigned long long u) : data_(static_cast<uint64_t>(u)) {}    // NOLINT
  Value(float f) : data_(f) {}                                        // NOLINT
  Value(double d) : data_(d) {}                                       // NOLINT
  Value(const char* s) : data_(std::string(s)) {}                     // NOLINT
  Value(std::string s) : data_(std::move(s)) {}                       // NOLINT
  Value(std::string_view s) : data_(std::string(s)) {}                // NOLINT
  Value(Array a) : data_(std::move(a)) {}                             // NOLINT
  Value(Object o) : data_(std::move(o)) {}                            // NOLINT

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }
  // Any of the integer and float kinds.
  bool is_number() const;

  // Typed access; the pointer is null when the value is of another kind.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&data_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&data_);
  }

  bool as_bool() const { return std::get<bool>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }
  // The number as a 64-bit float; 0 for other kinds.
  double as_double() const;

  // The member `key` of an object, or nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;
  // The member `key`, made an object first when null.
  Value& operator[](std::string_view key);

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

  using Data = std::variant<std::nullptr_t, bool, int64_t, uint64_t, float, double, std::string, Array, Object>;
  const Data& data() const { return data_; }

 private:
  Data data_;
};

// An object from a list of key/value pairs, for tests and literals.
Object MakeObject(std::initializer_list<std::pair<const std::string, Value>> members);

// Appends the value in the %v form of the message texts: "<nil>", true,
// numbers as util::AppendFloat, texts as they are, lists "[a b]", objects
// "map[k:v k2:v2]" in key order.
void AppendFormatted(std::string& out, const Value& value, util::Verb verb);

}  // namespace computed::json
