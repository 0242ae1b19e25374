#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string>
#include <string_view>

namespace computed::expr::script {

// An owned engine string.
class JsString {
 public:
  explicit JsString(std::string_view utf8);
  ~JsString() { JSStringRelease(ref_); }
  JsString(const JsString&) = delete;
  JsString& operator=(const JsString&) = delete;

  JSStringRef get() const { return ref_; }

 private:
  JSStringRef ref_;
};

// A new engine string from UTF-8 text (invalid sequences become U+FFFD; NUL
// bytes are kept). The caller releases it.
JSStringRef NewJsString(std::string_view utf8);

// The UTF-8 form of an engine string (lone surrogates become U+FFFD).
std::string ToUtf8(JSStringRef text);

// The UTF-8 form of String(value); empty when that conversion throws.
std::string ValueText(JSContextRef context, JSValueRef value);

// The source name under which the user's script runs.
inline constexpr std::string_view kUserScriptName = "script";

// The text of a thrown value: its string form (at most the first 1000
// characters), with the line of the user's script where it was thrown or
// whence the throwing code was called, when the engine recorded one.
std::string ExceptionText(JSContextRef context, JSValueRef exception);

}  // namespace computed::expr::script
