#include "expr/formula/rational.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

namespace computed::expr::formula {

namespace {

constexpr int kMantissaBits = 53;
constexpr long kMinExponent = -1074;  // of the lowest bit of the smallest subnormal

// The values WritableRational keeps for reuse on each thread, and the
// largest, in limbs, that it keeps.
constexpr size_t kRecentValues = 8;
constexpr int kReusedLimbs = 4;

}  // namespace

std::shared_ptr<mpq_class> WritableRational() {
  thread_local std::array<std::shared_ptr<mpq_class>, kRecentValues> recent;
  thread_local size_t next = 0;
  for (std::shared_ptr<mpq_class>& value : recent) {
    if (value && value.use_count() == 1) {
      // Whoever held it last let go: see its last reads before writing.
      std::atomic_thread_fence(std::memory_order_acquire);
      const mpq_srcptr q = value->get_mpq_t();
      if (mpq_numref(q)->_mp_alloc <= kReusedLimbs && mpq_denref(q)->_mp_alloc <= kReusedLimbs) return value;
      value.reset();  // a large one goes back to the allocator
    }
  }
  std::shared_ptr<mpq_class>& slot = recent[next++ % kRecentValues];
  slot = std::make_shared<mpq_class>();
  return slot;
}

double NearestDouble(const mpq_class& value) {
  const mpz_class& num = value.get_num();
  const mpz_class& den = value.get_den();
  if (num == 0) return 0.0;
  const long num_bits = static_cast<long>(BitLength(num));
  const long den_bits = static_cast<long>(BitLength(den));
  // Both exact in a double: one correctly rounded division.
  if (num_bits <= kMantissaBits && den_bits <= kMantissaBits) return num.get_d() / den.get_d();

  // q = floor(|num| * 2^-shift / den) with at least 54 bits, plus a sticky
  // bit for any remainder; then round q at the precision the exponent allows.
  long shift = num_bits - den_bits - (kMantissaBits + 2);
  mpz_class a = abs(num);
  mpz_class b = den;
  if (shift < 0) {
    mpz_mul_2exp(a.get_mpz_t(), a.get_mpz_t(), static_cast<unsigned long>(-shift));
  } else {
    mpz_mul_2exp(b.get_mpz_t(), b.get_mpz_t(), static_cast<unsigned long>(shift));
  }
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
  const bool sticky = r != 0;

  long drop = static_cast<long>(BitLength(q)) - kMantissaBits;
  drop = std::max(drop, kMinExponent - shift);  // subnormals keep fewer bits
  if (drop > 0) {
    const unsigned long d = static_cast<unsigned long>(drop);
    const bool half_bit = mpz_tstbit(q.get_mpz_t(), d - 1);
    const bool below_half = mpz_scan1(q.get_mpz_t(), 0) < d - 1;  // any bit set under the half bit
    mpz_fdiv_q_2exp(q.get_mpz_t(), q.get_mpz_t(), d);
    if (half_bit && (below_half || sticky || mpz_odd_p(q.get_mpz_t()))) ++q;
    shift += drop;
  }
  const double magnitude = std::ldexp(q.get_d(), static_cast<int>(std::clamp(shift, -100000L, 100000L)));
  return num < 0 ? -magnitude : magnitude;
}

mpq_class ExactValue(double value) {
  mpq_class result(value);  // exact for finite doubles, and in lowest terms
  return result;
}

std::string ExactString(const mpq_class& value) { return value.get_str(); }

std::string FractionString(const mpq_class& value) {
  return value.get_num().get_str() + "/" + value.get_den().get_str();
}

}  // namespace computed::expr::formula
