#pragma once

#include <cstdint>
#include <iostream>

namespace computed::expr::formula {

struct Options {
  // The largest numerator or denominator, in bits, that any value may have.
  // Formulas are written by platform users: a literal, operator or function
  // whose result would be larger (a huge power, shift or factorial) fails at
  // once with an error instead of exhausting the service's time or memory.
  // 100 000 bits are about 30 000 decimal digits; fact() goes up to 8 000.
  uint64_t max_bits = 100'000;
  // The work one evaluation of a statement may do, in the units of Budget
  // (about one limb multiplication each); a statement that needs more fails
  // with "Formula exceeds its work budget of N" where it runs out. Sizes are
  // bounded by max_bits, but not how many large operations a formula chains:
  // this bounds its time. Ordinary formulas spend a few units per operator.
  uint64_t max_work = 1'000'000'000;
  // The longest statement, in bytes; a longer one fails at once with
  // "Formula is longer than N bytes".
  uint64_t max_length = 64 * 1024;
  // Where list() writes the function names.
  std::ostream* list_output = &std::cout;
};

}  // namespace computed::expr::formula
