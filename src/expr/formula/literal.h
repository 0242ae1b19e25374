#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <string_view>

#include "expr/formula/token.h"
#include "util/result.h"

namespace computed::expr::formula {

// The exact value of a number token: a decimal with an optional fraction and
// exponent (1.5e-3 is 3/2000, .5 and 5. are allowed), or the digits after a
// "0x", "0b" or "0o" prefix in base 16, 2 or 8. A text that does not read is
// "Error parsing ‘%s’: invalid %s"; a value whose numerator or denominator
// would exceed `max_bits` fails without being built.
util::Result<mpq_class> ReadLiteral(const Token& token, uint64_t max_bits);

// The value of the text of a decimal number token, as ReadLiteral reads it:
// digits ["." digits] [("e" | "E") ["-"] digits], with at least one digit
// before the exponent.
// The value is written to `value`, so that it can be read in place.
util::Status ReadDecimal(std::string_view text, uint64_t max_bits, mpq_class& value);

}  // namespace computed::expr::formula
