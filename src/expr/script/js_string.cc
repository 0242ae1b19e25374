#include "expr/script/js_string.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace computed::expr::script {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `i`, advancing `i`; malformed input gives
// U+FFFD and skips one byte.
char32_t DecodeUtf8(std::string_view text, size_t& i) {
  auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || i + length > text.size()) {
    ++i;
    return kReplacement;
  }
  char32_t code = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    code = (code << 6) | (next & 0x3F);
  }
  bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return code;
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

JsString::JsString(std::string_view utf8) : ref_(NewJsString(utf8)) {}

JSStringRef NewJsString(std::string_view utf8) {
  // Pure ASCII makes a one-byte engine string, which the engine parses
  // faster and stores in half the space.
  bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) - 1u < 0x7Fu; });
  if (ascii) return JSStringCreateWithUTF8CString(std::string(utf8).c_str());
  std::vector<JSChar> units;
  units.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t code = DecodeUtf8(utf8, i);
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(static_cast<JSChar>(0xD800 + (code >> 10)));
      units.push_back(static_cast<JSChar>(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(static_cast<JSChar>(code));
    }
  }
  return JSStringCreateWithCharacters(units.data(), units.size());
}

std::string ToUtf8(JSStringRef text) {
  const JSChar* units = JSStringGetCharactersPtr(text);
  size_t length = JSStringGetLength(text);
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::string ValueText(JSContextRef context, JSValueRef value) {
  JSValueRef exception = nullptr;
  JSStringRef text = JSValueToStringCopy(context, value, &exception);
  if (text == nullptr) return "";
  std::string out = ToUtf8(text);
  JSStringRelease(text);
  return out;
}

std::string ExceptionText(JSContextRef context, JSValueRef exception) {
  std::string text = ValueText(context, exception);
  if (!JSValueIsObject(context, exception)) return text;
  JSObjectRef object = JSValueToObject(context, exception, nullptr);
  JsString line_name("line");
  JSValueRef line = JSObjectGetProperty(context, object, line_name.get(), nullptr);
  if (line != nullptr && JSValueIsNumber(context, line)) {
    double number = JSValueToNumber(context, line, nullptr);
    if (std::isfinite(number)) text += " at line " + std::to_string(static_cast<int64_t>(number));
  }
  return text;
}

}  // namespace computed::expr::script
