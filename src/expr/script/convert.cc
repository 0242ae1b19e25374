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

util::Result<json::Value> Convert(JSContextRef context, JSValueRef value, int depth) {
  if (depth > kMaxDepth) return util::Errorf("script result nests deeper than %d levels", kMaxDepth);
  switch (JSValueGetType(context, value)) {
    case kJSTypeUndefined:
    case kJSTypeNull:
    case kJSTypeSymbol:
      return json::Value();
    case kJSTypeBoolean:
      return json::Value(JSValueToBoolean(context, value));
    case kJSTypeNumber:
      return NumberValue(JSValueToNumber(context, value, nullptr));
    case kJSTypeString:
    case kJSTypeBigInt:
      return json::Value(ValueText(context, value));
    case kJSTypeObject:
      break;
  }
  JSObjectRef object = JSValueToObject(context, value, nullptr);
  if (object == nullptr || JSObjectIsFunction(context, object)) return json::Value();
  if (JSValueIsArray(context, value)) {
    JsString length_name("length");
    double length = JSValueToNumber(context, JSObjectGetProperty(context, object, length_name.get(), nullptr), nullptr);
    json::Array items;
    items.reserve(static_cast<size_t>(length));
    for (unsigned i = 0; i < static_cast<unsigned>(length); ++i) {
      JSValueRef exception = nullptr;
      JSValueRef item = JSObjectGetPropertyAtIndex(context, object, i, &exception);
      if (exception != nullptr) return util::Errorf("%s", ExceptionText(context, exception));
      auto converted = Convert(context, item, depth + 1);
      if (!converted.ok()) return converted.error();
      items.push_back(std::move(*converted));
    }
    return json::Value(std::move(items));
  }
  json::Object members;
  JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(context, object);
  size_t count = JSPropertyNameArrayGetCount(names);
  for (size_t i = 0; i < count; ++i) {
    JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
    JSValueRef exception = nullptr;
    JSValueRef member = JSObjectGetProperty(context, object, name, &exception);
    if (exception != nullptr) {
      JSPropertyNameArrayRelease(names);
      return util::Errorf("%s", ExceptionText(context, exception));
    }
    auto converted = Convert(context, member, depth + 1);
    if (!converted.ok()) {
      JSPropertyNameArrayRelease(names);
      return converted.error();
    }
    members.insert_or_assign(ToUtf8(name), std::move(*converted));
  }
  JSPropertyNameArrayRelease(names);
  return json::Value(std::move(members));
}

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

util::Result<json::Value> FromJs(JSContextRef context, JSValueRef value) { return Convert(context, value, 0); }

}  // namespace computed::expr::script
