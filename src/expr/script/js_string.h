#pragma once

#include <js/TypeDecls.h>

#include <string>
#include <string_view>

namespace computed::expr::script {

// A new engine string from UTF-8 text (invalid sequences become U+FFFD; NUL
// bytes are kept); null when the engine is out of memory (an exception is
// then pending).
JSString* NewJsString(JSContext* context, std::string_view utf8);

// The UTF-8 form of an engine string (lone surrogates become U+FFFD); empty
// when the engine is out of memory.
std::string ToUtf8(JSContext* context, JSString* text);

// The UTF-8 form of String(value); empty when that conversion throws (the
// exception is cleared).
std::string ValueText(JSContext* context, JS::HandleValue value);

// The source name under which the user's script runs.
inline constexpr std::string_view kUserScriptName = "script";

// The text of a thrown value: its string form (at most the first 1000
// characters), with the line of the user's script where it was thrown or
// whence the throwing code was called, when the engine recorded one. No
// exception may be pending.
std::string ExceptionText(JSContext* context, JS::HandleValue exception);

}  // namespace computed::expr::script
