#pragma once

// Numeric tests and conversions of dynamic values. Pure; any thread.

#include <cstdint>
#include <string_view>

#include "json/value.h"
#include "util/result.h"

namespace computed::convert {

// True when the whole text is an optional "-", ASCII digits, and optionally
// "." and more ASCII digits ("12", "-0.5"; not "1.", ".5", "+1", "1e3").
bool IsNumber(std::string_view text);

// A signed integer or a float (a 32-bit one widened exactly) as a 64-bit
// float. Null fails with "该字段值为空"; unsigned integers, booleans, texts
// (numeric ones too), lists and maps fail with "该字段不是数字". Callers that
// want the zero of a failed conversion use value_or(0).
util::Result<double> GetFloatNumber(const json::Value& value);

// The integer part of `value`, saturated to the range of a 64-bit integer
// (NaN gives 0): periods, times and decimal places read as numbers may be
// beyond it, and casting such a number is undefined.
int64_t TruncateToInt64(double value);

// GetFloatNumber of document[key]; an absent key fails like null.
util::Result<double> GetFloat64NumberFromMongoDB(const json::Object& document, std::string_view key);

}  // namespace computed::convert
