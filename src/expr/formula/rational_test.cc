#include "expr/formula/rational.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "expr/formula/literal.h"

namespace computed::expr::formula {
namespace {

mpq_class Decimal(const std::string& text) {
  auto value = ReadLiteral(Token{TokenType::kDecimal, text, 0}, 1'000'000);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : mpq_class(0);
}

// The C library's reading of a decimal text is correctly rounded, so it is
// the reference for the nearest double of the exact value of that text.
void ExpectNearestLikeStrtod(const std::string& text) {
  const double want = std::strtod(text.c_str(), nullptr);
  const double got = NearestDouble(Decimal(text));
  EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want))
      << text << ": got " << got << ", want " << want;
}

TEST(NearestDoubleTest, RoundsToNearestEven) {
  const char* cases[] = {
      "0",
      "1",
      "0.1",
      "0.2",
      "0.3",
      "2.5",
      "123456789012345678901234567890",
      "0.000001",
      // Halfway between two doubles: ties go to the even one.
      "9007199254740993",                                          // 2^53 + 1
      "9007199254740995",                                          // 2^53 + 3
      "9007199254740993.0000000000000000000000001",                // just above the tie
      "1.00000000000000011102230246251565404236316680908203125",   // 1 + 2^-53, a tie
      "1.000000000000000111022302462515654042363166809082031251",  // just above it
      // Around the largest finite double and beyond.
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.797693134862315807e308",
      "1e309",
      // Subnormals and underflow.
      "2.2250738585072014e-308",
      "2.2250738585072011e-308",
      "4.9406564584124654e-324",
      "2.4703282292062327e-324",
      "2.4703282292062328e-324",
      "7.4109846876186982e-324",
      "1e-330",
  };
  for (const char* text : cases) {
    ExpectNearestLikeStrtod(text);
    ExpectNearestLikeStrtod(std::string("0") + text);  // leading zero changes nothing
  }
}

TEST(NearestDoubleTest, RandomDecimalsMatchStrtod) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    const int digits = 1 + static_cast<int>(random() % 40);
    for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + random() % 10);
    if (random() % 2) text.insert(random() % text.size(), ".");
    text += "e" + std::to_string(static_cast<int>(random() % 700) - 360);
    ExpectNearestLikeStrtod(text);
  }
}

TEST(NearestDoubleTest, ExactValueRoundTripsEveryDouble) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 5000; ++i) {
    double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const mpq_class exact = ExactValue(value);
    EXPECT_EQ(std::bit_cast<uint64_t>(NearestDouble(exact)), std::bit_cast<uint64_t>(value)) << value;
    // Negating the exact value negates the double.
    EXPECT_EQ(NearestDouble(-exact), -value);
  }
}

TEST(RationalTest, Strings) {
  const struct {
    mpq_class value;
    std::string exact;
    std::string fraction;
  } cases[] = {
      {mpq_class(3), "3", "3/1"},
      {mpq_class(-7, 2), "-7/2", "-7/2"},
      {mpq_class(0), "0", "0/1"},
      {mpq_class(1, 3), "1/3", "1/3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExactString(c.value), c.exact);
    EXPECT_EQ(FractionString(c.value), c.fraction);
  }
}

TEST(RationalTest, ComputedValuesReuseOnlyWhatNothingHolds) {
  // More values held at once than the thread keeps for reuse, then released
  // and made again: each keeps its own value while it is held.
  std::vector<Rational> held;
  for (int i = 0; i < 20; ++i) held.push_back(ComputeRational([i](mpq_class& r) { r = mpq_class(i, 7); }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*held[i], mpq_class(i, 7)) << i;
  const Rational kept = held[3];
  held.clear();
  for (int i = 0; i < 20; ++i) {
    Rational value = ComputeRational([i](mpq_class& r) { r = i * 2; });
    EXPECT_EQ(*value, i * 2);
  }
  EXPECT_EQ(*kept, mpq_class(3, 7));
}

}  // namespace
}  // namespace computed::expr::formula
