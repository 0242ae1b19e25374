/*
 * Carries values between JSON and the script engine. ToJs builds engine values recursively from a
 * JSON tree, while FromJs reads a script's result through a Reader made for that one conversion.
 * The Reader spends shared budgets of values and text as it descends, so the limits hold for the
 * whole result and not for each part. Since reading an object can run script code, the deadline is
 * checked at each object, and a failed engine call is turned into an error that ends the
 * conversion.
 */
#include "expr/script/convert.h"

#include <js/Array.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/Id.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>
#include <jsapi.h>

#include <cmath>

#include "expr/script/js_string.h"
#include "util/format.h"

namespace computed::expr::script {
namespace {

// Up to this magnitude every integer has its own double, so the change to int64_t loses nothing.
constexpr double kMaxExactInteger = 9007199254740992.0;  // 2^53
constexpr int kMaxDepth = 1000;

// 3.0 becomes the integer 3, while 0.5, NaN, the infinities and larger whole numbers stay doubles.
// Negative zero does too, as an integer has no sign for zero.
json::Value NumberValue(double number) {
  bool integral = std::isfinite(number) && std::trunc(number) == number;
  bool negative_zero = number == 0 && std::signbit(number);
  if (integral && !negative_zero && std::fabs(number) <= kMaxExactInteger) {
    return json::Value(static_cast<int64_t>(number));
  }
  return json::Value(number);
}

// One conversion: what is left of the limits as it goes.
class Reader {
 public:
  Reader(JSContext* context, const ResultLimits& limits)
      : context_(context), limits_(limits), values_left_(limits.max_values), bytes_left_(limits.max_text_bytes) {}

  // Converts one value and, through ReadArray and ReadObject, whatever it holds. The outermost
  // value has depth 0, so one at depth 1000 is still read and one at 1001 is an error.
  util::Result<json::Value> Read(JS::HandleValue value, int depth) {
    if (depth > kMaxDepth) return util::Errorf("script result nests deeper than %d levels", kMaxDepth);
    if (values_left_ == 0) return TooManyValues();
    // Each value costs one, containers included: [1, 2] uses three.
    --values_left_;
    // Symbols are settled here because turning one into text would throw in ReadText.
    if (value.isUndefined() || value.isNull() || value.isSymbol()) return json::Value();
    if (value.isBoolean()) return json::Value(value.toBoolean());
    if (value.isNumber()) return NumberValue(value.toNumber());
    if (value.isString() || value.isBigInt()) return ReadText(value);
    if (!value.isObject()) return json::Value();
    // Reading members may run the script's getters and proxies.
    if (std::chrono::steady_clock::now() >= limits_.deadline) return util::Error(std::string(kPastDeadline));
    JS::RootedObject object(context_, &value.toObject());
    // A function has no JSON form and reads as null.
    if (JS::IsCallable(object)) return json::Value();
    bool is_array = false;
    if (!JS::IsArrayObject(context_, object, &is_array)) return Thrown();
    if (is_array) return ReadArray(object, depth);
    return ReadObject(object, depth);
  }

 private:
  util::Error TooManyValues() const {
    return util::Errorf("script result has more than %d values", limits_.max_values);
  }
  util::Error TooMuchText() const {
    return util::Errorf("script result has more than %d bytes of text", limits_.max_text_bytes);
  }

  // The error of a read that failed: the exception's text, or (when the
  // engine ended the script) an empty one for the caller to replace.
  util::Error Thrown() {
    JS::RootedValue exception(context_);
    if (!JS_IsExceptionPending(context_) || !JS_GetPendingException(context_, &exception)) {
      return util::Error("script ended while its result was read");
    }
    // The exception is already held in the rooted value, so it can be cleared to leave the context
    // without a pending one while its text is made.
    JS_ClearPendingException(context_);
    return util::Error(ExceptionText(context_, exception));
  }

  // Charges the UTF-8 form of `text` to the text budget.
  util::Result<std::string> Text(JS::HandleString text) {
    // A UTF-16 unit takes at least one byte in UTF-8: too long is known
    // before any memory is spent on it.
    if (JS_GetStringLength(text) > bytes_left_) return TooMuchText();
    std::string utf8 = ToUtf8(context_, text);
    // The UTF-8 form can outgrow the count of units: é is one unit but two bytes, so the real size
    // is checked as well.
    if (utf8.size() > bytes_left_) return TooMuchText();
    bytes_left_ -= utf8.size();
    return utf8;
  }

  // A BigInt arrives here too and becomes its decimal digits as text, which keeps values no double
  // could hold.
  util::Result<json::Value> ReadText(JS::HandleValue value) {
    JS::RootedString text(context_, JS::ToString(context_, value));
    if (text == nullptr) return Thrown();
    auto utf8 = Text(text);
    if (!utf8.ok()) return utf8.error();
    return json::Value(std::move(*utf8));
  }

  util::Result<json::Value> ReadArray(JS::HandleObject array, int depth) {
    uint32_t length = 0;
    if (!JS::GetArrayLength(context_, array, &length)) return Thrown();
    // The length is the script's to choose: nothing is reserved from it.
    if (length > values_left_) return TooManyValues();
    json::Array items;
    JS::RootedValue item(context_);
    for (uint32_t i = 0; i < length; ++i) {
      // A hole reads as undefined and so becomes null, which keeps later items at their index.
      if (!JS_GetElement(context_, array, i, &item)) return Thrown();
      auto converted = Read(item, depth + 1);
      if (!converted.ok()) return converted.error();
      items.push_back(std::move(*converted));
    }
    return json::Value(std::move(items));
  }

  util::Result<json::Value> ReadObject(JS::HandleObject object, int depth) {
    // Lists the object's own enumerable properties; inherited ones and those keyed by symbols are
    // left out.
    JS::Rooted<JS::IdVector> ids(context_, JS::IdVector(context_));
    if (!JS_Enumerate(context_, object, &ids)) return Thrown();
    // Each name will need at least one value, so too many are refused before any member is read.
    if (ids.length() > values_left_) return TooManyValues();
    json::Object members;
    JS::RootedValue member(context_);
    JS::RootedValue name(context_);
    JS::RootedString name_text(context_);
    for (size_t i = 0; i < ids.length(); ++i) {
      if (!JS_GetPropertyById(context_, object, ids[i], &member)) return Thrown();
      if (!JS_IdToValue(context_, ids[i], &name)) return Thrown();
      // An id may be an integer, as in {1: "a"}, so the name is converted to text instead of being
      // assumed to be a string.
      name_text = JS::ToString(context_, name);
      if (name_text == nullptr) return Thrown();
      // Names draw on the same text budget as string values, but not on the count of values.
      auto key = Text(name_text);
      if (!key.ok()) return key.error();
      auto converted = Read(member, depth + 1);
      if (!converted.ok()) return converted.error();
      // Should two names give the same UTF-8 text, the later member replaces the earlier.
      members.insert_or_assign(std::move(*key), std::move(*converted));
    }
    return json::Value(std::move(members));
  }

  JSContext* context_;
  // Held by reference, so the limits must outlive the Reader; FromJs uses it within one
  // expression.
  const ResultLimits& limits_;
  size_t values_left_;
  size_t bytes_left_;
};

}  // namespace

// Gives false as soon as an engine call fails, at any depth, and `out` is then not set at that
// level. The recursion has no depth limit of its own: it goes as deep as `value` nests.
bool ToJs(JSContext* context, const json::Value& value, JS::MutableHandleValue out) {
  switch (value.kind()) {
    case json::Value::Kind::kNull:
      out.setNull();
      return true;
    case json::Value::Kind::kBool:
      out.setBoolean(value.as_bool());
      return true;
    case json::Value::Kind::kString: {
      JSString* text = NewJsString(context, value.as_string());
      if (text == nullptr) return false;
      out.setString(text);
      return true;
    }
    case json::Value::Kind::kArray: {
      const json::Array& items = value.as_array();
      // The array is rooted because making each item can start a garbage collection, which may
      // free or move objects that are not rooted.
      JS::RootedObject array(context, JS::NewArrayObject(context, items.size()));
      if (array == nullptr) return false;
      JS::RootedValue item(context);
      for (size_t i = 0; i < items.size(); ++i) {
        // Defining an element creates it on the array itself and runs no setter that a script may
        // have put on a prototype.
        if (!ToJs(context, items[i], &item) ||
            !JS_DefineElement(context, array, static_cast<uint32_t>(i), item, JSPROP_ENUMERATE)) {
          return false;
        }
      }
      out.setObject(*array);
      return true;
    }
    case json::Value::Kind::kObject: {
      JS::RootedObject object(context, JS_NewPlainObject(context));
      if (object == nullptr) return false;
      JS::RootedValue member(context);
      JS::RootedString key(context);
      JS::RootedId id(context);
      for (const auto& [name, item] : value.as_object()) {
        key = NewJsString(context, name);
        // Defined rather than assigned, so a member named "__proto__" becomes an ordinary property
        // and does not change the object's prototype.
        if (key == nullptr || !JS_StringToId(context, key, &id) || !ToJs(context, item, &member) ||
            !JS_DefinePropertyById(context, object, id, member, JSPROP_ENUMERATE)) {
          return false;
        }
      }
      out.setObject(*object);
      return true;
    }
    default:
      // Script numbers are doubles, so an integer beyond 2^53 may be rounded: 9007199254740993
      // arrives as 9007199254740992.
      out.set(JS::NumberValue(value.as_double()));
      return true;
  }
}

util::Result<json::Value> FromJs(JSContext* context, JS::HandleValue value, const ResultLimits& limits) {
  // A fresh Reader for each call means that nothing spent on one result counts against the next.
  return Reader(context, limits).Read(value, 0);
}

}  // namespace computed::expr::script
