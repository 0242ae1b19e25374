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
  // Where list() writes the function names.
  std::ostream* list_output = &std::cout;
};

}  // namespace computed::expr::formula
