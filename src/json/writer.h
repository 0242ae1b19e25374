#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "util/result.h"

namespace computed::json {

// JSON writing rules shared by values and records: object keys in sorted
// order; "<", ">", "&", U+2028 and U+2029 escaped as \uXXXX; invalid UTF-8
// replaced by U+FFFD; floats in shortest round-trip form, plainly when
// 1e-6 <= |x| < 1e21 and otherwise with an exponent ("1e-7", "1.5e+21").

// Appends a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view text);
// Appends a JSON number for `value`; false (and nothing appended) for a NaN
// or an infinity, which JSON cannot hold.
bool AppendNumber(std::string& out, double value);
// Appends `value` as compact JSON; false when it holds a NaN or an infinity.
bool AppendValue(std::string& out, const Value& value);

// The error of a value that JSON cannot hold.
util::Error UnsupportedValueError(double value);

// `value` as compact JSON.
util::Result<std::string> Marshal(const Value& value);

// Re-indents compact JSON: every element on its own line, `indent` repeated
// once per level; empty objects and lists stay "{}" and "[]".
std::string Indent(std::string_view compact, std::string_view indent);

}  // namespace computed::json
