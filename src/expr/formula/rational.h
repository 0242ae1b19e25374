#pragma once

#include <gmpxx.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace computed::expr::formula {

// An exact rational number as the evaluator hands it around. Values are never
// changed once made, so variables, the output stack and the shared constants
// can all refer to the same number.
using Rational = std::shared_ptr<const mpq_class>;

// A shared value holding `value`, which must be in lowest terms.
inline Rational MakeRational(mpq_class value) { return std::make_shared<const mpq_class>(std::move(value)); }

// A value to write in place before it is shared: one of the last few made
// on this thread when nothing holds it any more and it is small, so that
// evaluating reuses its memory instead of allocating, else a new one.
std::shared_ptr<mpq_class> WritableRational();

// A shared value that `compute(mpq_class&)` writes in place, in lowest
// terms: cheaper than MakeRational of a temporary, which is moved.
template <class Compute>
Rational ComputeRational(Compute compute) {
  std::shared_ptr<mpq_class> value = WritableRational();
  compute(*value);
  return value;
}

// Whether the denominator is 1.
inline bool IsInteger(const mpq_class& value) { return value.get_den() == 1; }

// The number of bits of |value|; 1 for zero.
inline uint64_t BitLength(const mpz_class& value) { return mpz_sizeinbase(value.get_mpz_t(), 2); }

// The larger bit length of numerator and denominator: the size that the
// evaluator's bound applies to.
inline uint64_t BitLength(const mpq_class& value) {
  return std::max(BitLength(value.get_num()), BitLength(value.get_den()));
}

// Whether numerator or denominator has more than `max_bits` bits; cheap for
// numbers that are clearly small.
inline bool ExceedsBits(const mpz_class& value, uint64_t max_bits) {
  if (mpz_size(value.get_mpz_t()) * GMP_NUMB_BITS <= max_bits) return false;
  return BitLength(value) > max_bits;
}
inline bool ExceedsBits(const mpq_class& value, uint64_t max_bits) {
  return ExceedsBits(value.get_num(), max_bits) || ExceedsBits(value.get_den(), max_bits);
}

// The 64-bit float nearest to `value` (ties to even), infinite when beyond
// the largest finite one.
double NearestDouble(const mpq_class& value);

// The exact value of a finite double.
mpq_class ExactValue(double value);

// "n" for an integer, else "n/d", with a leading "-" when negative.
std::string ExactString(const mpq_class& value);

// Always "n/d", also for integers ("3/1").
std::string FractionString(const mpq_class& value);

}  // namespace computed::expr::formula
