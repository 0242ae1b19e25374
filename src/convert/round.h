#pragma once

// Rounding of computed results to a number of decimal places: the value is
// written with exactly that many digits after the point, correctly rounded
// from its exact binary value with exact ties going to the even digit, and
// the text is read back. So 1.0625 gives 1.062, 1.0005 (stored just below)
// gives 1, 2.0005 (stored just above) gives 2.001, and -0.0004 gives -0.
// NaN and infinities come back unchanged.

#include "util/result.h"

namespace computed::convert {

// Rounds to three decimal places.
double FormatFloatThreeDigit(double value);

// Rounds to `digits` decimal places (0 rounds to an integer). A negative
// count cannot be written and fails.
util::Result<double> RoundToDigits(double value, int digits);

}  // namespace computed::convert
