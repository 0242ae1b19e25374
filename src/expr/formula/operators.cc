/*
 * Holds the binding rules of the operators and carries out each one on exact rationals. The parser
 * asks the table for precedence and grouping, then hands the operands to ApplyOperator, which
 * computes, checks the size of the result and charges the budget, in that order. A compound
 * assignment is mapped to its plain operation for both computing and charging, while error texts
 * keep the operator as it was written; storing the variable is left to the parser. Integer work
 * stays exact, and only powers outside non-negative integer exponents go through doubles.
 */
#include "expr/formula/operators.h"

#include <array>
#include <cmath>

#include "expr/formula/arithmetic.h"
#include "expr/formula/defaults.h"
#include "expr/formula/messages.h"
#include "util/format.h"

namespace computed::expr::formula {

namespace {

using T = TokenType;

// The lowest precedence, grouping right: in "a = b = 2" the second "=" doesn't make the first one
// run, so b is set before a.
constexpr Operator kAssignment{0, Assoc::kRight, false};

// Built at compile time and indexed by the numeric value of the token type, so kTokenTypeCount
// must exceed every type set here. Types that aren't set keep the zeroed entry, precedence 0,
// left, binary, which looks like a real operator; callers must ask only about operators.
constexpr std::array<Operator, kTokenTypeCount> MakeTable() {
  std::array<Operator, kTokenTypeCount> table{};
  auto set = [&table](std::initializer_list<T> types, Operator op) {
    for (T type : types) table[static_cast<size_t>(type)] = op;
  };
  set({T::kAssign, T::kPlusAssign, T::kMinusAssign, T::kDivideAssign, T::kMultiplyAssign, T::kPowerAssign,
       T::kModuloAssign, T::kBitAndAssign, T::kBitOrAssign, T::kBitXorAssign, T::kShiftLeftAssign,
       T::kShiftRightAssign},
      kAssignment);
  set({T::kEqual, T::kNotEqual, T::kGreater, T::kGreaterEqual, T::kLess, T::kLessEqual}, {1, Assoc::kRight, false});
  set({T::kBitOr}, {2, Assoc::kRight, false});
  set({T::kBitXor}, {3, Assoc::kRight, false});
  set({T::kBitAnd}, {4, Assoc::kRight, false});
  set({T::kShiftLeft, T::kShiftRight}, {5, Assoc::kRight, false});
  set({T::kPlus, T::kMinus}, {6, Assoc::kLeft, false});
  set({T::kMultiply, T::kDivide, T::kModulo}, {7, Assoc::kLeft, false});
  set({T::kPower}, {8, Assoc::kLeft, false});
  set({T::kBitNot}, {9, Assoc::kRight, true});
  set({T::kUnaryMinus}, {10, Assoc::kLeft, true});
  return table;
}

constexpr std::array<Operator, kTokenTypeCount> kOperators = MakeTable();

// The operation that a compound assignment performs.
T BaseOperation(T type) {
  // Plain operators, "=" and the unary ones fall to the default and come back unchanged, so
  // callers can pass any operator without testing for assignment first.
  switch (type) {
    case T::kPlusAssign:
      return T::kPlus;
    case T::kMinusAssign:
      return T::kMinus;
    case T::kDivideAssign:
      return T::kDivide;
    case T::kMultiplyAssign:
      return T::kMultiply;
    case T::kPowerAssign:
      return T::kPower;
    case T::kModuloAssign:
      return T::kModulo;
    case T::kBitAndAssign:
      return T::kBitAnd;
    case T::kBitOrAssign:
      return T::kBitOr;
    case T::kBitXorAssign:
      return T::kBitXor;
    case T::kShiftLeftAssign:
      return T::kShiftLeft;
    case T::kShiftRightAssign:
      return T::kShiftRight;
    default:
      return type;
  }
}

util::Error TooLarge(const Token& op, const Options& options) {
  return util::Errorf(kTooLarge, op.Value, options.max_bits);
}

Rational Make(mpz_class value) { return MakeRational(mpq_class(std::move(value))); }

// |value| when it fits an unsigned long.
bool Magnitude(const mpz_class& value, unsigned long& out) {
  // The sign is dropped before the range test, so -3 gives 3 and "1 << -3" is 8. When the
  // magnitude doesn't fit, out is left as it was.
  mpz_class magnitude = abs(value);
  if (!magnitude.fits_ulong_p()) return false;
  out = magnitude.get_ui();
  return true;
}

// Integers with an exponent of 0 or more are raised exactly; anything else goes through doubles.
// The size is estimated from logarithms first, so that a huge power is refused without being
// built.
util::Result<Rational> Power(const Token& op, const mpq_class& x, const mpq_class& y, const Options& options) {
  if (IsInteger(x) && IsInteger(y) && y >= 0) {
    const mpz_class& base = x.get_num();
    const mpz_class& exponent = y.get_num();
    // These stay small for any exponent.
    if (exponent == 0 || base == 1) return MakeRational(1);
    // Tested after the zero exponent, so "0 ** 0" is 1. Bases 0 and -1 must also leave before the
    // estimate, which needs a logarithm and would refuse a huge exponent that these bases can
    // take.
    if (base == 0) return MakeRational(0);
    if (base == -1) return MakeRational(mpz_odd_p(exponent.get_mpz_t()) ? -1 : 1);
    // |base|^exponent has floor(exponent * log2|base|) + 1 bits.
    long base_exponent = 0;
    // Splits the base into a fraction from 0.5 up to 1 in magnitude and a power of two, so a base
    // beyond the range of a double still has a usable logarithm. For 3 that is 0.75 * 2^2, giving
    // 2 + log2(0.75), about 1.585; fabs lets negative bases through.
    double fraction = mpz_get_d_2exp(&base_exponent, base.get_mpz_t());
    double log2_base = static_cast<double>(base_exponent) + std::log2(std::fabs(fraction));
    // The extra 1 keeps rounding in the estimate from refusing a power that fits. With 64 bits, "3
    // ** 41" estimates 64.98, passes here, and is refused by ApplyOperator because it has 65 bits.
    if (!exponent.fits_ulong_p() || exponent.get_d() * log2_base > static_cast<double>(options.max_bits) + 1) {
      return TooLarge(op, options);
    }
    mpz_class result;
    mpz_pow_ui(result.get_mpz_t(), base.get_mpz_t(), exponent.get_ui());
    return Make(std::move(result));
  }
  // The double result is turned into the exact fraction it stands for, so "2 ** -1" is 1/2. "0 **
  // -1" gives infinity and "(-8) ** (1/3)" gives NaN; neither has a fraction, so both are errors.
  double result = std::pow(NearestDouble(x), NearestDouble(y));
  if (!std::isfinite(result)) return util::Errorf(kNotFinite, op.Value);
  return MakeRational(ExactValue(result));
}

// Negative numbers act as two's complement with endless sign bits, as GMP defines these calls: "-1
// & 6" is 6 and "-6 ^ 3" is -7. The complement reads only y, the single operand of a unary
// operator.
util::Result<Rational> Bitwise(const Token& op, T operation, const mpz_class& x, const mpz_class& y,
                               const Options& options) {
  mpz_class result;
  switch (operation) {
    case T::kBitAnd:
      mpz_and(result.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
      break;
    case T::kBitOr:
      mpz_ior(result.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
      break;
    case T::kBitXor:
      mpz_xor(result.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
      break;
    case T::kBitNot:
      mpz_com(result.get_mpz_t(), y.get_mpz_t());
      break;
    case T::kShiftLeft: {
      // By the magnitude of y: its sign is ignored.
      if (x == 0) break;
      // A shift of exactly max_bits still passes, as the result may only be judged once built;
      // ApplyOperator then refuses it. Zero has already left above, so it can be shifted by any
      // amount.
      unsigned long shift = 0;
      if (!Magnitude(y, shift) || shift > options.max_bits) return TooLarge(op, options);
      mpz_mul_2exp(result.get_mpz_t(), x.get_mpz_t(), shift);
      break;
    }
    case T::kShiftRight: {
      // Rounds toward negative infinity; shifting out every bit leaves 0 or -1.
      unsigned long shift = 0;
      if (!Magnitude(y, shift)) {
        result = x < 0 ? -1 : 0;
        break;
      }
      mpz_fdiv_q_2exp(result.get_mpz_t(), x.get_mpz_t(), shift);
      break;
    }
    default:
      break;
  }
  return Make(std::move(result));
}

// The units an operation spends: one, plus the sizes read and written, plus
// for the costly ones an estimate of their limb multiplications, which is
// what dominates the time of large operands. A product, quotient or
// remainder, and a sum or comparison of fractions (cross products, and the
// gcd that brings the result to lowest terms), take about one per pair of
// limbs; a power of integers about the square of its result.
uint64_t Work(T operation, const mpq_class* x, const mpq_class& y, const mpq_class& result) {
  // A null x counts as no limbs. For "1 + 2" each of the two operands and the result has one limb
  // above and one below, so the charge is 1 + 2 + 2 + 2 = 7, with no products since both are
  // integers.
  const uint64_t lx = x != nullptr ? Limbs(*x) : 0;
  const uint64_t ly = Limbs(y);
  const uint64_t lr = Limbs(result);
  uint64_t products = 0;
  switch (operation) {
    case T::kAssign:
      return 1;
    case T::kMultiply:
    case T::kDivide:
    case T::kModulo:
      products = lx * ly;
      break;
    case T::kPlus:
    case T::kMinus:
    case T::kEqual:
    case T::kNotEqual:
    case T::kGreater:
    case T::kGreaterEqual:
    case T::kLess:
    case T::kLessEqual:
      if (x != nullptr && !(IsInteger(*x) && IsInteger(y))) products = lx * ly;
      break;
    case T::kPower:
      if (x != nullptr && IsInteger(*x) && IsInteger(y)) products = lr * lr;
      break;
    default:
      break;
  }
  return 1 + lx + ly + lr + products;
}

}  // namespace

const Operator& OperatorOf(TokenType type) { return kOperators[static_cast<size_t>(type)]; }

util::Result<Rational> executeExpression(const Token& op, const Rational& x, const Rational& y,
                                         const Options& options) {
  const T operation = BaseOperation(op.Type);
  // Must come before any use of x, which is null for "=".
  if (operation == T::kAssign) return y;

  if (op.IsBitwise()) {
    const bool unary = operation == T::kBitNot;
    // The unary test comes first in the second half so that the null x of "~" isn't dereferenced.
    if (!IsInteger(*y) || (!unary && !IsInteger(*x))) return util::Errorf(kExpectingIntegers, op.Value);
    // Bitwise takes x by reference, so "~" needs some integer to pass; its value isn't read.
    static const mpz_class kZero;
    return Bitwise(op, operation, unary ? kZero : x->get_num(), y->get_num(), options);
  }

  switch (operation) {
    case T::kPlus:
      return ComputeRational([&](mpq_class& r) { r = *x + *y; });
    case T::kMinus:
      return ComputeRational([&](mpq_class& r) { r = *x - *y; });
    case T::kMultiply:
      return ComputeRational([&](mpq_class& r) { r = *x * *y; });
    case T::kDivide:
      // GMP raises a divide-by-zero trap on a zero divisor, so the test has to come before the
      // division.
      if (*y == 0) return util::Errorf(kDivisionByZero);
      return ComputeRational([&](mpq_class& r) { r = *x / *y; });
    case T::kModulo: {
      auto result = Mod(*x, *y);
      if (!result) return result.error();
      return MakeRational(std::move(*result));
    }
    case T::kPower:
      return Power(op, *x, *y, options);
    case T::kUnaryMinus:
      return ComputeRational([&](mpq_class& r) { r = -*y; });
    case T::kEqual:
      return *x == *y ? RatTrue() : RatFalse();
    case T::kNotEqual:
      return *x != *y ? RatTrue() : RatFalse();
    case T::kGreater:
      return *x > *y ? RatTrue() : RatFalse();
    case T::kGreaterEqual:
      return *x >= *y ? RatTrue() : RatFalse();
    case T::kLess:
      return *x < *y ? RatTrue() : RatFalse();
    case T::kLessEqual:
      return *x <= *y ? RatTrue() : RatFalse();
    default:
      return util::Errorf(kUnexpected, op.Value);  // not an operator: the parser never asks
  }
}

uint64_t OperatorWork(TokenType op, const mpq_class* x, const mpq_class& y, const mpq_class& result) {
  return Work(BaseOperation(op), x, y, result);
}

util::Result<Rational> ApplyOperator(const Token& op, const Rational& x, const Rational& y, const Options& options,
                                     Budget& budget) {
  auto result = executeExpression(op, x, y, options);
  if (!result) return result;
  // Checked before the charge, so a result that is too large reports its size even when the budget
  // would run out as well. It also catches results that came through doubles: "0.5 ** 100" has a
  // denominator of 101 bits.
  if (ExceedsBits(**result, options.max_bits)) return TooLarge(op, options);
  // Spent once done: a single operation is bounded by max_bits, and the
  // sizes are known then.
  if (auto spent = budget.Spend(OperatorWork(op.Type, x.get(), *y, **result)); !spent) return spent.error();
  return result;
}

}  // namespace computed::expr::formula
