#include "convert/round.h"

#include <charconv>
#include <cmath>

#include "util/format.h"

namespace computed::convert {

namespace {

// Every double is a binary fraction with at most 1074 digits after the
// decimal point, so more digits than that change nothing.
constexpr int kExactDigits = 1074;
// 309 integer digits, sign, point and the fraction.
constexpr size_t kMaxText = 312 + kExactDigits;

double FormatAndReadBack(double value, int digits) {
  if (!std::isfinite(value)) return value;
  char text[kMaxText];
  const auto written = std::to_chars(text, text + kMaxText, value, std::chars_format::fixed,
                                     digits > kExactDigits ? kExactDigits : digits);
  double result = 0;
  std::from_chars(text, written.ptr, result);
  return result;
}

}  // namespace

double FormatFloatThreeDigit(double value) { return FormatAndReadBack(value, 3); }

util::Result<double> RoundToDigits(double value, int digits) {
  if (digits < 0) return util::Errorf("invalid number of decimal places: %d", digits);
  return FormatAndReadBack(value, digits);
}

}  // namespace computed::convert
