/*
 * Builds the shared constants on first use and hands them out by reference, so callers must not
 * expect a copy of their own.
 */
#include "expr/formula/defaults.h"

namespace computed::expr::formula {

const Rational& RatTrue() {
  static const Rational value = MakeRational(1);
  return value;
}

const Rational& RatFalse() {
  static const Rational value = MakeRational(0);
  return value;
}

const Variables& defaultVariables() {
  static const Variables variables = [] {
    // The exact value of the double nearest to pi, not pi itself; doubling it as a rational adds
    // no further rounding.
    const mpq_class pi = ExactValue(3.141592653589793);
    return Variables{
        {"pi", MakeRational(pi)},
        {"tau", MakeRational(pi * 2)},
        {"phi", MakeRational(ExactValue(1.618033988749895))},
        {"e", MakeRational(ExactValue(2.718281828459045))},
        {"true", RatTrue()},
        {"false", RatFalse()},
    };
  }();
  return variables;
}

}  // namespace computed::expr::formula
