#include "expr/script/convert.h"

#include <cmath>
#include <vector>

#include "expr/script/js_string.h"
#include "util/format.h"

namespace computed::expr::script {
namespace {

constexpr double kMaxExactInteger = 9007199254740992.0;  // 2^53
constexpr int kMaxDepth = 1000;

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
  Reader(JSContextRef context, const ResultLimits& limits)
      : context_(context), limits_(limits), values_left_(limits.max_values), bytes_left_(limits.max_text_bytes) {}

  util::Result<json::Value> Read(JSValueRef value, int depth) {
    if (depth > kMaxDepth) return util::Errorf("script result nests deeper than %d levels", kMaxDepth);
    if (values_left_ == 0) return TooManyValues();
    --values_left_;
    switch (JSValueGetType(context_, value)) {
      case kJSTypeUndefined:
      case kJSTypeNull:
      case kJSTypeSymbol:
        return json::Value();
      case kJSTypeBoolean:
        return json::Value(JSValueToBoolean(context_, value));
      case kJSTypeNumber:
        return NumberValue(JSValueToNumber(context_, value, nullptr));
      case kJSTypeString:
      case kJSTypeBigInt:
        return ReadText(value);
      case kJSTypeObject:
        break;
    }
    // Reading members may run the script's getters and proxies.
    if (std::chrono::steady_clock::now() >= limits_.deadline) return util::Error(std::string(kPastDeadline));
    JSObjectRef object = JSValueToObject(context_, value, nullptr);
    if (object == nullptr || JSObjectIsFunction(context_, object)) return json::Value();
    if (JSValueIsArray(context_, value)) return ReadArray(object, depth);
    return ReadObject(object, depth);
  }

 private:
  util::Error TooManyValues() const {
    return util::Errorf("script result has more than %d values", limits_.max_values);
  }
  util::Error TooMuchText() const {
    return util::Errorf("script result has more than %d bytes of text", limits_.max_text_bytes);
  }

  // Charges the UTF-8 form of `text` to the text budget.
  util::Result<std::string> Text(JSStringRef text) {
    // A UTF-16 unit takes at least one byte in UTF-8: too long is known
    // before any memory is spent on it.
    if (JSStringGetLength(text) > bytes_left_) return TooMuchText();
    std::string utf8 = ToUtf8(text);
    if (utf8.size() > bytes_left_) return TooMuchText();
    bytes_left_ -= utf8.size();
    return utf8;
  }

  util::Result<json::Value> ReadText(JSValueRef value) {
    JSStringRef text = JSValueToStringCopy(context_, value, nullptr);
    if (text == nullptr) return json::Value("");
    auto utf8 = Text(text);
    JSStringRelease(text);
    if (!utf8.ok()) return utf8.error();
    return json::Value(std::move(*utf8));
  }

  util::Result<json::Value> ReadArray(JSObjectRef array, int depth) {
    JSValueRef exception = nullptr;
    JSValueRef length_value = JSObjectGetProperty(context_, array, length_name_.get(), &exception);
    if (exception != nullptr) return util::Error(ExceptionText(context_, exception));
    double length = JSValueToNumber(context_, length_value, nullptr);
    if (!(length >= 0)) length = 0;
    // The length is the script's to choose: nothing is reserved from it.
    if (length > static_cast<double>(values_left_)) return TooManyValues();
    json::Array items;
    for (unsigned i = 0; i < static_cast<unsigned>(length); ++i) {
      JSValueRef item = JSObjectGetPropertyAtIndex(context_, array, i, &exception);
      if (exception != nullptr) return util::Error(ExceptionText(context_, exception));
      auto converted = Read(item, depth + 1);
      if (!converted.ok()) return converted.error();
      items.push_back(std::move(*converted));
    }
    return json::Value(std::move(items));
  }

  util::Result<json::Value> ReadObject(JSObjectRef object, int depth) {
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(context_, object);
    auto members = ReadMembers(object, names, depth);
    JSPropertyNameArrayRelease(names);
    return members;
  }

  util::Result<json::Value> ReadMembers(JSObjectRef object, JSPropertyNameArrayRef names, int depth) {
    size_t count = JSPropertyNameArrayGetCount(names);
    if (count > values_left_) return TooManyValues();
    json::Object members;
    for (size_t i = 0; i < count; ++i) {
      JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
      JSValueRef exception = nullptr;
      JSValueRef member = JSObjectGetProperty(context_, object, name, &exception);
      if (exception != nullptr) return util::Error(ExceptionText(context_, exception));
      auto key = Text(name);
      if (!key.ok()) return key.error();
      auto converted = Read(member, depth + 1);
      if (!converted.ok()) return converted.error();
      members.insert_or_assign(std::move(*key), std::move(*converted));
    }
    return json::Value(std::move(members));
  }

  JSContextRef context_;
  const ResultLimits& limits_;
  const JsString length_name_{"length"};
  size_t values_left_;
  size_t bytes_left_;
};

}  // namespace

JSValueRef ToJs(JSContextRef context, const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::kNull:
      return JSValueMakeNull(context);
    case json::Value::Kind::kBool:
      return JSValueMakeBoolean(context, value.as_bool());
    case json::Value::Kind::kString: {
      JsString text(value.as_string());
      return JSValueMakeString(context, text.get());
    }
    case json::Value::Kind::kArray: {
      const json::Array& items = value.as_array();
      std::vector<JSValueRef> converted;
      converted.reserve(items.size());
      for (const json::Value& item : items) converted.push_back(ToJs(context, item));
      return JSObjectMakeArray(context, converted.size(), converted.data(), nullptr);
    }
    case json::Value::Kind::kObject: {
      JSObjectRef object = JSObjectMake(context, nullptr, nullptr);
      for (const auto& [key, member] : value.as_object()) {
        JsString name(key);
        JSObjectSetProperty(context, object, name.get(), ToJs(context, member), kJSPropertyAttributeNone, nullptr);
      }
      return object;
    }
    default:
      return JSValueMakeNumber(context, value.as_double());
  }
}

util::Result<json::Value> FromJs(JSContextRef context, JSValueRef value, const ResultLimits& limits) {
  return Reader(context, limits).Read(value, 0);
}

}  // namespace computed::expr::script
