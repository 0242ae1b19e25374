#pragma once

#include <gmpxx.h>

#include <cstdint>

#include "util/result.h"

namespace computed::expr::formula {

// The work left to one evaluation of a statement, counted in units of about
// one multiplication of two 64-bit limbs. Every operator and call spends at
// least one unit, and more by the sizes of its operands and result (see
// operators.cc and functions.cc), so that the count follows the time taken
// whatever the formula: a budget in units is deterministic where a clock is
// not, and Parser and Program spend it alike.
class Budget {
 public:
  explicit Budget(uint64_t units) : limit_(units), left_(units) {}

  // Takes `units`; once more are asked for than are left, the error that ends
  // the evaluation.
  util::Status Spend(uint64_t units);

 private:
  uint64_t limit_;
  uint64_t left_;
};

// The size of a value in limbs: those of the numerator and the denominator,
// at least 1 (zero has none).
inline uint64_t Limbs(const mpq_class& value) {
  const uint64_t limbs = mpz_size(value.get_num_mpz_t()) + mpz_size(value.get_den_mpz_t());
  return limbs > 0 ? limbs : 1;
}

}  // namespace computed::expr::formula
