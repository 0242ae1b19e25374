/*
 * Does exact integer-style arithmetic on GMP rationals, with rounding towards minus infinity as
 * the common base: Floor, Mod and Gcd all go through RationalToInteger.
 */
#include "expr/formula/arithmetic.h"

#include "expr/formula/messages.h"
#include "util/format.h"

namespace computed::expr::formula {

mpz_class RationalToInteger(const mpq_class& value) {
  mpz_class result;
  mpz_fdiv_q(result.get_mpz_t(), value.get_num_mpz_t(), value.get_den_mpz_t());
  return result;
}

mpq_class Floor(const mpq_class& value) { return mpq_class(RationalToInteger(value)); }

mpq_class Ceil(const mpq_class& value) {
  mpz_class result;
  mpz_cdiv_q(result.get_mpz_t(), value.get_num_mpz_t(), value.get_den_mpz_t());
  return mpq_class(result);
}

util::Result<mpq_class> Mod(const mpq_class& x, const mpq_class& y) {
  if (y == 0) return util::Errorf(kDivisionByZero);
  mpq_class quotient = x / y;
  // Example: for -7 mod 5/2 the quotient is -14/5, its floor -3, and -7 + 15/2 gives 1/2.
  mpq_class result = x - y * Floor(quotient);
  return result;
}

mpz_class Factorial(int64_t n) {
  mpz_class result = 1;
  // The guard also keeps a negative n from turning into a huge unsigned value in the cast.
  if (n > 1) mpz_fac_ui(result.get_mpz_t(), static_cast<unsigned long>(n));
  return result;
}

mpz_class Gcd(const mpq_class& x, const mpq_class& y) {
  mpz_class result;
  mpz_class a = RationalToInteger(x);
  mpz_class b = RationalToInteger(y);
  mpz_gcd(result.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
  return result;
}

}  // namespace computed::expr::formula
