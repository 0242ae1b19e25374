#include "expr/formula/literal.h"

#include <cmath>
#include <numeric>
#include <string>
#include <string_view>

#include "expr/formula/messages.h"
#include "expr/formula/rational.h"
#include "util/format.h"

namespace computed::expr::formula {

namespace {

constexpr double kBitsPerDecimalDigit = 3.321928094887362;  // log2(10)
constexpr int64_t kExponentCap = int64_t{1} << 52;          // beyond any bound; saturates the exponent

util::Error Invalid(std::string_view text, TokenType type) {
  return util::Errorf(kInvalidLiteral, text, TypeName(type));
}

util::Error TooLarge(std::string_view text, uint64_t max_bits) {
  return util::Errorf(kLiteralTooLarge, text, max_bits);
}

util::Status Bounded(std::string_view text, const mpq_class& value, uint64_t max_bits) {
  if (ExceedsBits(value, max_bits)) return TooLarge(text, max_bits);
  return util::Ok();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 10^n for n <= 19.
uint64_t PowerOfTen(int n) {
  uint64_t result = 1;
  while (n-- > 0) result *= 10;
  return result;
}

}  // namespace

util::Status ReadDecimal(std::string_view text, uint64_t max_bits, mpq_class& value) {
  auto invalid = [text] { return Invalid(text, TokenType::kDecimal); };
  size_t i = 0;
  bool any_digit = false;
  int64_t fraction_digits = 0;
  int64_t significant = 0;  // mantissa digits from the first non-zero one
  uint64_t small = 0;       // their value, while there are at most 19
  auto take_digits = [&](bool fraction) {
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      any_digit = true;
      fraction_digits += fraction;
      if (significant == 0 && text[i] == '0') continue;
      if (++significant <= 19) small = small * 10 + static_cast<uint64_t>(text[i] - '0');
    }
  };
  take_digits(false);
  if (i < text.size() && text[i] == '.') {
    ++i;
    take_digits(true);
  }
  if (!any_digit) return invalid();
  const size_t mantissa_end = i;

  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    if (i == text.size()) return invalid();
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      exponent = std::min(exponent * 10 + (text[i] - '0'), kExponentCap);
    }
    if (negative) exponent = -exponent;
  }
  if (i != text.size()) return invalid();
  if (significant == 0) {
    value = 0;
    return util::Ok();
  }

  // value = mantissa * 10^scale. Reject before building what surely exceeds
  // the bound: a value of at least 10^k has a numerator of more than
  // k * log2(10) bits, and a mantissa of n digits cancels at most n digits of
  // a denominator 10^-scale.
  const int64_t scale = exponent - fraction_digits;
  const double limit = static_cast<double>(max_bits) + 1;
  if (static_cast<double>(significant - 1 + scale) * kBitsPerDecimalDigit > limit) return TooLarge(text, max_bits);
  if (static_cast<double>(-scale - significant) * kBitsPerDecimalDigit > limit) return TooLarge(text, max_bits);

  if (significant <= 19 && scale >= -19 && scale <= 19) {
    // The common case, in machine integers.
    uint64_t numerator = small;
    uint64_t denominator = 1;
    if (scale < 0) {
      denominator = PowerOfTen(static_cast<int>(-scale));
      const uint64_t divisor = std::gcd(numerator, denominator);
      numerator /= divisor;
      denominator /= divisor;
    }
    if (scale <= 0 || !__builtin_mul_overflow(numerator, PowerOfTen(static_cast<int>(scale)), &numerator)) {
      mpz_set_ui(value.get_num_mpz_t(), numerator);
      mpz_set_ui(value.get_den_mpz_t(), denominator);
      return Bounded(text, value, max_bits);
    }
  }
  std::string digits;
  for (char c : text.substr(0, mantissa_end)) {
    if (IsDigit(c) && (!digits.empty() || c != '0')) digits += c;
  }
  mpz_class mantissa(digits, 10);
  mpz_class power;
  mpz_ui_pow_ui(power.get_mpz_t(), 10, static_cast<unsigned long>(scale < 0 ? -scale : scale));
  if (scale >= 0) {
    value = mpq_class(mantissa * power);
  } else {
    value = mpq_class(mantissa, power);
    value.canonicalize();
  }
  return Bounded(text, value, max_bits);
}

util::Result<mpq_class> ReadLiteral(const Token& token, uint64_t max_bits) {
  int base = 0;
  switch (token.Type) {
    case TokenType::kDecimal: {
      mpq_class value;
      if (auto read = ReadDecimal(token.Value, max_bits, value); !read) return read.error();
      return value;
    }
    case TokenType::kHex:
      base = 16;
      break;
    case TokenType::kBinary:
      base = 2;
      break;
    case TokenType::kOctal:
      base = 8;
      break;
    default:
      return Invalid(token.Value, token.Type);
  }
  const std::string digits = token.Value.size() > 2 ? token.Value.substr(2) : std::string();
  mpz_class value;
  // The lexer only takes digits and letters after the prefix, so GMP's
  // tolerance of blanks and signs never applies.
  if (digits.empty() || mpz_set_str(value.get_mpz_t(), digits.c_str(), base) != 0) {
    return Invalid(token.Value, token.Type);
  }
  mpq_class result(value);
  if (auto bounded = Bounded(token.Value, result, max_bits); !bounded) return bounded.error();
  return result;
}

}  // namespace computed::expr::formula
