/*
 * Turns JSON values into the booleans, numbers and texts that operators compute with. A text
 * becomes a number in two stages: a grammar check accepts or rejects it as a whole, and only then
 * does the library parser run, so a readable prefix is not enough. Text output is appended to a
 * string the caller owns, and the string-returning form wraps that. A kind without a conversion
 * ends in Fail.
 */
#include "expr/jsonlogic/convert.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "expr/jsonlogic/abort.h"

namespace computed::expr::jsonlogic {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` is, as a whole, an optional sign, digits with an optional
// fraction (at least one digit in all), and an optional exponent.
bool IsDecimal(std::string_view text) {
  size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && IsDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && IsDigit(text[i])) ++i, ++digits;
  }
  // Counts both sides of the point, so ".5" and "5." pass while "." and "-" stop here.
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < n && IsDigit(text[i])) ++i, ++exponent_digits;
    // Rejects "1e" outright; from_chars would read the 1 and leave the "e" behind.
    if (exponent_digits == 0) return false;
  }
  return i == n;
}

}  // namespace

bool IsPrimitive(const json::Value& value) { return value.is_bool() || value.is_string() || value.is_number(); }

bool IsTrue(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::kNull:
      return false;
    case json::Value::Kind::kBool:
      return value.as_bool();
    case json::Value::Kind::kString:
      return !value.as_string().empty();
    case json::Value::Kind::kArray:
      return !value.as_array().empty();
    case json::Value::Kind::kObject:
      return !value.as_object().empty();
    default:
      // NaN differs from 0 and so is true, while -0.0 equals 0 and is false.
      return value.as_double() != 0;
  }
}

double ParseDecimal(std::string_view text) {
  // Passing this check also proves the text is not empty, which the read of text[0] relies on.
  if (!IsDecimal(text)) return 0;
  bool negative = text[0] == '-';
  // from_chars takes no leading plus. Both signs are removed here and a minus is put back at the
  // end, so "-1e400" still becomes minus infinity.
  if (text[0] == '+' || negative) text.remove_prefix(1);
  double result = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the result alone; strtod saturates to an infinity on
    // overflow and goes to zero on underflow.
    result = std::strtod(std::string(text).c_str(), nullptr);
  }
  return negative ? -result : result;
}

double ToNumber(const json::Value& value) {
  if (value.is_number()) return value.as_double();
  if (value.is_string()) return ParseDecimal(value.as_string());
  Fail("a number was expected");
}

void AppendNumberText(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Enough for the longest fixed form: the smallest subnormal needs 327 places.
  char buffer[400];
  // Without a precision argument to_chars writes the shortest digits that read back to the same
  // value.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  out.append(buffer, end);
}

void AppendString(std::string& out, const json::Value& value) {
  if (value.is_string()) {
    out += value.as_string();
  } else if (value.is_number()) {
    AppendNumberText(out, value.as_double());
  } else if (!value.is_null()) {
    Fail("a text was expected");
  }
}

std::string ToString(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  std::string out;
  AppendString(out, value);
  return out;
}

long long IntegerPart(double value) {
  constexpr double kBound = 4611686018427387904.0;  // 2^62
  // NaN fails both bound checks below and would reach the cast, which is undefined for it. The
  // bounds keep the cast in range too; it truncates toward zero, so -2.7 gives -2.
  if (std::isnan(value)) return 0;
  if (value >= kBound) return static_cast<long long>(kBound);
  if (value <= -kBound) return -static_cast<long long>(kBound);
  return static_cast<long long>(value);
}

}  // namespace computed::expr::jsonlogic
