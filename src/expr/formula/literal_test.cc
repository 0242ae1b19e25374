/*
 * Checks the conversion of one literal token into an exact fraction, apart from the lexer and
 * parser. Each table row is a token type and its text, passed through Read, which flattens success
 * and failure into one string so that both compare the same way. The three tables cover values
 * that must come out in lowest terms, texts that must be refused, and the bit bound on numerator
 * and denominator.
 */
#include "expr/formula/literal.h"

#include <gtest/gtest.h>

#include <string>

#include "expr/formula/rational.h"

namespace computed::expr::formula {
namespace {

using T = TokenType;

// The exact value as "n/d" or "n", or the error text.
std::string Read(T type, const std::string& text, uint64_t max_bits = 100'000) {
  // The token is built by hand, so a row tests the reader alone, whatever the lexer would make of
  // the same text.
  auto value = ReadLiteral(Token{type, text, 0}, max_bits);
  return value.ok() ? ExactString(*value) : value.error().Text();
}

// Each result is the reduced fraction, not the digits as written: 1.5e-3 is 15/10000, hence
// 3/2000, and 000123.4500 is 1234500/10000, hence 2469/20. A zero mantissa gives 0 whatever its
// exponent, so that row must not fail on size.
TEST(ReadLiteralTest, ExactValues) {
  const struct {
    T type;
    std::string text;
    std::string want;
  } cases[] = {
      {T::kDecimal, "0.1", "1/10"},
      {T::kDecimal, "1.5e-3", "3/2000"},
      {T::kDecimal, ".5", "1/2"},
      {T::kDecimal, "5.", "5"},
      {T::kDecimal, "000123.4500", "2469/20"},
      {T::kDecimal, "1E2", "100"},
      {T::kDecimal, "12e-0", "12"},
      {T::kDecimal, "0.000001", "1/1000000"},
      {T::kDecimal, "0e99999999999999999999", "0"},
      {T::kDecimal, "123456789012345678901234567890.5", "246913578024691357802469135781/2"},
      {T::kDecimal, "1.25e-25", "1/8000000000000000000000000"},
      {T::kDecimal, "3e20", "300000000000000000000"},
      {T::kDecimal, "1." + std::string(300, '0'), "1"},  // long, yet small once reduced
      {T::kHex, "0x1F", "31"},
      {T::kHex, "0XfF", "255"},
      {T::kHex, "0x0000000000000000000000001", "1"},
      {T::kBinary, "0b101", "5"},
      {T::kBinary, "0B0", "0"},
      {T::kOctal, "0o17", "15"},
      {T::kHex, "0x123456789abcdef0123456789abcdef", "1512366075204170929049582354406559215"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.type, c.text), c.want) << c.text;
}

TEST(ReadLiteralTest, InvalidTexts) {
  const struct {
    T type;
    std::string text;
    std::string want;
  } cases[] = {
      {T::kDecimal, "1.2.3", "Error parsing ‘1.2.3’: invalid decimal number"},
      {T::kDecimal, ".", "Error parsing ‘.’: invalid decimal number"},
      {T::kDecimal, "1e", "Error parsing ‘1e’: invalid decimal number"},
      {T::kDecimal, "1e-", "Error parsing ‘1e-’: invalid decimal number"},
      {T::kDecimal, ".e1", "Error parsing ‘.e1’: invalid decimal number"},
      {T::kDecimal, "1e2e3", "Error parsing ‘1e2e3’: invalid decimal number"},
      {T::kDecimal, "1e2.5", "Error parsing ‘1e2.5’: invalid decimal number"},
      {T::kHex, "0x", "Error parsing ‘0x’: invalid hex number"},
      {T::kHex, "0x1G", "Error parsing ‘0x1G’: invalid hex number"},
      {T::kBinary, "0b", "Error parsing ‘0b’: invalid binary number"},
      {T::kOctal, "0o", "Error parsing ‘0o’: invalid octal number"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.type, c.text), c.want) << c.text;
}

// The bound counts bits of the numerator and of the denominator separately. 1023 is 2^10 - 1 and
// fills 10 bits, while 1024 needs 11; in the same way 1/512 passes by its denominator and 1/1024
// fails.
TEST(ReadLiteralTest, SizeBound) {
  const std::string too_large_10 = "exceeds 10 bits";
  const struct {
    T type;
    std::string text;
    uint64_t max_bits;
    std::string want;  // a value, or the end of the error text
  } cases[] = {
      {T::kDecimal, "1023", 10, "1023"},
      {T::kDecimal, "1024", 10, too_large_10},
      {T::kDecimal, "0.001953125", 10, "1/512"},
      {T::kDecimal, "0.0009765625", 10, too_large_10},  // 1/1024
      {T::kDecimal, "102.3e1", 10, "1023"},
      {T::kHex, "0x3ff", 10, "1023"},
      {T::kHex, "0x400", 10, too_large_10},
      {T::kBinary, "0b" + std::string(11, '1'), 10, too_large_10},
      {T::kOctal, "0o1777", 10, "1023"},
      {T::kOctal, "0o2000", 10, too_large_10},
      // Exponents far beyond the bound fail before anything is built.
      {T::kDecimal, "1e1000000000", 100'000, "exceeds 100000 bits"},
      {T::kDecimal, "1e-1000000000", 100'000, "exceeds 100000 bits"},
      {T::kDecimal, "1e99999999999999999999999999", 100'000, "exceeds 100000 bits"},
      {T::kDecimal, "5e-99999999999999999999999999", 100'000, "exceeds 100000 bits"},
  };
  for (const auto& c : cases) {
    std::string got = Read(c.type, c.text, c.max_bits);
    // A row's want is either a whole value or only the tail of an error. When the result isn't the
    // value itself, it must equal the full message built from the text and that tail.
    if (got != c.want) {
      EXPECT_EQ(got, "Error parsing ‘" + c.text + "’: " + c.want);
    }
  }
}

}  // namespace
}  // namespace computed::expr::formula
