/*
 * Converts text between UTF-8 and the engine's strings, and turns thrown values into error text.
 * Apart from pure ASCII input, both directions go one code point at a time: DecodeUtf8 feeds the
 * UTF-16 units of a new engine string, AppendUtf8 writes the bytes going back. ExceptionText
 * builds on the second direction and adds a line number found by UserScriptLine. When a conversion
 * to UTF-8 fails in the engine, the pending exception is cleared and the caller gets empty or
 * shortened text.
 */
#include "expr/script/js_string.h"

#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/String.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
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
  // Bytes 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start an overlong
  // form of ASCII, so neither gets a length.
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || i + length > text.size()) {
    ++i;
    return kReplacement;
  }
  // Keeps the payload bits of the lead: 5, 4 or 3 for lengths 2, 3 or 4. For C3 A9, 0xC3 & 0x1F is
  // 3, and (3 << 6) | 0x29 gives 0xE9.
  char32_t code = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = byte(i + k);
    // Only the lead is skipped, so the byte that broke the sequence is decoded afresh: E2 41 42
    // gives U+FFFD, then A and B.
    if ((next & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    code = (code << 6) | (next & 0x3F);
  }
  // Two-byte overlongs were already refused by the 0xC2 lead bound. E0 80 80 decodes to 0 and is
  // caught here, as is ED A0 80, the surrogate 0xD800.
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

constexpr size_t kMaxErrorText = 1000;

// The string property `name` of `object`, or empty.
std::string PropertyText(JSContext* context, JS::HandleObject object, const char* name) {
  JS::RootedValue value(context);
  if (!JS_GetProperty(context, object, name, &value)) {
    JS_ClearPendingException(context);
    return "";
  }
  if (!value.isString()) return "";
  return ToUtf8(context, value.toString());
}

// The line of the user's script in a stack frame written as
// "function@source:line:column" (or "source:line:column").
std::optional<int64_t> FrameLine(std::string_view frame) {
  size_t at = frame.rfind('@');
  std::string_view location = at == std::string_view::npos ? frame : frame.substr(at + 1);
  // The colon after the name keeps out sources that merely begin with it. In "handler@script:12:5"
  // parsing starts at "12:5" and stops at the next colon, giving 12.
  if (!location.starts_with(kUserScriptName) || location.size() <= kUserScriptName.size() ||
      location[kUserScriptName.size()] != ':') {
    return std::nullopt;
  }
  location.remove_prefix(kUserScriptName.size() + 1);
  int64_t line = 0;
  auto [end, error] = std::from_chars(location.data(), location.data() + location.size(), line);
  if (error != std::errc() || end == location.data()) return std::nullopt;
  return line;
}

// The line of the user's script that threw `error` or called the code that
// did (the library or host code that threw is not the user's to fix); a
// syntax error has no frame of its own, only its report's line.
std::optional<int64_t> UserScriptLine(JSContext* context, JS::HandleObject error) {
  std::string stack = PropertyText(context, error, "stack");
  // Frames come innermost first, so the first match is the user's line nearest the throw. The last
  // frame may lack a newline, hence the min with the size.
  for (size_t from = 0; from < stack.size();) {
    size_t end = std::min(stack.find('\n', from), stack.size());
    if (std::optional<int64_t> line = FrameLine(std::string_view(stack).substr(from, end - from))) return line;
    from = end + 1;
  }
  JSErrorReport* report = JS_ErrorFromException(context, error);
  if (report == nullptr || report->filename == nullptr || report->filename != kUserScriptName) return std::nullopt;
  return static_cast<int64_t>(report->lineno);
}

template <class Unit>
void AppendUtf16(std::string& out, const Unit* units, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char32_t unit = units[i];
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Latin-1
    // units stop at 0xFF and so always reach the last branch.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
}

}  // namespace

JSString* NewJsString(JSContext* context, std::string_view utf8) {
  // Pure ASCII makes a one-byte engine string, which the engine parses
  // faster and stores in half the space.
  bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80u; });
  if (ascii) return JS_NewStringCopyN(context, utf8.data(), utf8.size());
  std::u16string units;
  units.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t code = DecodeUtf8(utf8, i);
    if (code >= 0x10000) {
      // The reverse split: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and
      // lower ten bits 0x200 give DE00.
      code -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code));
    }
  }
  return JS_NewUCStringCopyN(context, units.data(), units.size());
}

std::string ToUtf8(JSContext* context, JSString* text) {
  // Rooted because flattening a rope can allocate and so trigger a collection, which may move the
  // string.
  JS::RootedString rooted(context, text);
  JSLinearString* linear = JS_EnsureLinearString(context, rooted);
  if (linear == nullptr) {
    JS_ClearPendingException(context);
    return "";
  }
  std::string out;
  // The character pointers below stay valid only while no collection runs; the copying allocates
  // only in `out`, outside the engine's heap.
  JS::AutoCheckCannotGC no_gc;
  size_t length = 0;
  if (JS::StringHasLatin1Chars(rooted)) {
    const JS::Latin1Char* chars = JS_GetLatin1StringCharsAndLength(context, no_gc, rooted, &length);
    out.reserve(length);
    AppendUtf16(out, chars, length);
  } else {
    const char16_t* chars = JS_GetTwoByteStringCharsAndLength(context, no_gc, rooted, &length);
    out.reserve(length);
    AppendUtf16(out, chars, length);
  }
  return out;
}

std::string ValueText(JSContext* context, JS::HandleValue value) {
  JS::RootedString text(context, JS::ToString(context, value));
  if (text == nullptr) {
    JS_ClearPendingException(context);
    return "";
  }
  return ToUtf8(context, text);
}

std::string ExceptionText(JSContext* context, JS::HandleValue exception) {
  // For an object this may run the script's own toString, which can throw in turn; that yields
  // empty text.
  JS::RootedString copy(context, JS::ToString(context, exception));
  if (copy == nullptr) {
    JS_ClearPendingException(context);
    return "";
  }
  std::string text;
  // The length counts UTF-16 units, so the kept head may take up to 3000 bytes of UTF-8.
  if (JS_GetStringLength(copy) > kMaxErrorText) {
    // A thrown text may be huge: its head is enough to tell what happened.
    JS::RootedString head(context, JS_NewDependentString(context, copy, 0, kMaxErrorText));
    text = head ? ToUtf8(context, head) + "..." : "...";
    if (head == nullptr) JS_ClearPendingException(context);
  } else {
    text = ToUtf8(context, copy);
  }
  if (!exception.isObject()) return text;
  JS::RootedObject error(context, &exception.toObject());
  std::optional<int64_t> line = UserScriptLine(context, error);
  if (line) text += " at line " + std::to_string(*line);
  return text;
}

}  // namespace computed::expr::script
