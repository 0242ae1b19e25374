#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace computed::expr::jsonlogic {

// The rules by which the evaluator reads values. Conversions that have no
// answer for a kind abort the evaluation.

// Boolean, text or number.
bool IsPrimitive(const json::Value& value);

// A boolean is itself; a number is true unless 0 (NaN is true); a text, list
// or object is true unless empty; null is false.
bool IsTrue(const json::Value& value);

// A number is itself; a text is read as a decimal number filling the whole
// text (0 otherwise; beyond the double range an infinity); booleans, null,
// lists and objects abort.
double ToNumber(const json::Value& value);
// ToNumber without a call for the most frequent kind, a 64-bit float.
inline double ToNumberFast(const json::Value& value) {
  if (const double* number = value.get_if<double>()) return *number;
  return ToNumber(value);
}

// A decimal number filling the whole of `text`: optional sign, digits with
// an optional fraction, optional exponent. 0 when the text is no such number;
// an infinity beyond the double range.
double ParseDecimal(std::string_view text);

// A number in plain positional notation with the fewest digits that read back
// to the same value ("1e21" gives a one and 21 zeros); "NaN", "+Inf", "-Inf".
void AppendNumberText(std::string& out, double value);

// A number as AppendNumberText writes it; a text is itself; null is the empty
// text; booleans, lists and objects abort.
std::string ToString(const json::Value& value);

// Appends ToString(value) without building a temporary.
void AppendString(std::string& out, const json::Value& value);

// The integer part of a number, saturated to a range in which sums of a few
// such values cannot overflow; NaN gives 0.
long long IntegerPart(double value);

}  // namespace computed::expr::jsonlogic
