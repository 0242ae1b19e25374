#pragma once

#include <gmpxx.h>

#include <cstdint>

#include "util/result.h"

namespace computed::expr::formula {

// The floor of `value` as an integer.
mpz_class RationalToInteger(const mpq_class& value);

// The greatest integer <= value, and the least integer >= value.
mpq_class Floor(const mpq_class& value);
mpq_class Ceil(const mpq_class& value);

// The floored remainder x - y * floor(x / y): its sign follows y, and it is
// exact for fractions too (5.5 mod 2 is 1.5). "Division by zero" when y is 0.
util::Result<mpq_class> Mod(const mpq_class& x, const mpq_class& y);

// n!, and 1 for n < 1. Its size is not bounded here: check it first.
mpz_class Factorial(int64_t n);

// The greatest common divisor of floor(x) and floor(y); never negative, and 0
// for gcd(0, 0).
mpz_class Gcd(const mpq_class& x, const mpq_class& y);

}  // namespace computed::expr::formula
