#pragma once

#include <js/TypeDecls.h>

#include <chrono>
#include <cstddef>

#include "json/value.h"
#include "util/result.h"

namespace computed::expr::script {

// Sets `out` to the script counterpart of `value`: maps become plain objects
// (their members defined as own properties), lists arrays, texts strings,
// numbers numbers, booleans and null themselves. False when the engine ran
// out of memory (an exception is then pending).
bool ToJs(JSContext* context, const json::Value& value, JS::MutableHandleValue out);

// What converting one result may cost. A script controls its result, so its
// size is bounded and reading it (which may run the script's getters) ends at
// the call's deadline.
struct ResultLimits {
  // Every value reached counts, the result itself, each element and member:
  // a value shared by several places counts each time it is reached.
  size_t max_values = 250'000;
  // The UTF-8 bytes of all texts and member names.
  size_t max_text_bytes = 8 << 20;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The error of a conversion stopped at the deadline.
inline constexpr std::string_view kPastDeadline = "script result not read before the deadline";

// The dynamic value of a script value: texts, booleans, arrays (element by
// element), objects (their own enumerable properties, as maps), null and
// undefined (as null), and numbers: an integral number that is not -0 and
// lies within ±2^53 becomes a 64-bit integer, every other number a double.
// Functions and symbols become null, big integers their decimal text. Fails
// for structures nested deeper than 1000 levels (such as cycles), beyond
// `limits`, and with the text kPastDeadline after the deadline; a getter
// that throws fails it with the exception's text (the exception cleared),
// one the engine ended leaves it to the caller (no exception pending).
util::Result<json::Value> FromJs(JSContext* context, JS::HandleValue value, const ResultLimits& limits = {});

}  // namespace computed::expr::script
