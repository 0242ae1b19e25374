/*
 * Checks the rational helpers against tables of exact values written as text, with the weight on
 * negative numbers and fractions, where flooring and truncating give different results.
 */
#include "expr/formula/arithmetic.h"

#include <gtest/gtest.h>

namespace computed::expr::formula {
namespace {

// The constructor does not reduce fractions, and GMP compares correctly only in lowest terms, so
// write "3/2" and not "6/4" in the tables.
mpq_class Q(const char* text) { return mpq_class(text); }

TEST(ArithmeticTest, FloorAndCeil) {
  const struct {
    const char* value;
    const char* floor;
    const char* ceil;
  } cases[] = {
      {"3/2", "1", "2"},
      {"-3/2", "-2", "-1"},
      {"4", "4", "4"},
      {"-4", "-4", "-4"},
      {"0", "0", "0"},
      {"-1/1000", "-1", "0"},
      {"999999999999999999999/1000", "999999999999999999", "1000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RationalToInteger(Q(c.value)), mpz_class(c.floor)) << c.value;
    EXPECT_EQ(Floor(Q(c.value)), Q(c.floor)) << c.value;
    EXPECT_EQ(Ceil(Q(c.value)), Q(c.ceil)) << c.value;
  }
}

TEST(ArithmeticTest, ModIsFlooredAndExact) {
  const struct {
    const char* x;
    const char* y;
    const char* want;
  } cases[] = {
      {"7", "3", "1"},      {"7", "-3", "-2"},    {"-1", "3", "2"},       {"-7", "-3", "-1"},
      {"11/2", "2", "3/2"}, {"-7", "5/2", "1/2"}, {"1/3", "1/4", "1/12"}, {"0", "5", "0"},
  };
  for (const auto& c : cases) {
    auto got = Mod(Q(c.x), Q(c.y));
    // Stops the test on an error, because the next line reads the value.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, Q(c.want)) << c.x << " mod " << c.y;
  }
  auto by_zero = Mod(Q("1"), Q("0"));
  ASSERT_FALSE(by_zero.ok());
  EXPECT_EQ(by_zero.error().Text(), "Division by zero");
}

TEST(ArithmeticTest, FactorialAndGcd) {
  EXPECT_EQ(Factorial(-5), 1);
  EXPECT_EQ(Factorial(0), 1);
  EXPECT_EQ(Factorial(1), 1);
  EXPECT_EQ(Factorial(5), 120);
  // 25! needs 84 bits, more than any 64-bit result could hold.
  EXPECT_EQ(Factorial(25), mpz_class("15511210043330985984000000"));

  const struct {
    const char* x;
    const char* y;
    const char* want;
  } cases[] = {
      {"-4", "6", "2"}, {"0", "0", "0"}, {"0", "-7", "7"}, {"79/10", "21", "7"}, {"-3/2", "4", "2"}, {"12", "18", "6"},
  };
  // The arguments are floored first: 79/10 becomes 7, and gcd(7, 21) is 7; -3/2 becomes -2, and
  // gcd(-2, 4) is 2.
  for (const auto& c : cases) EXPECT_EQ(Gcd(Q(c.x), Q(c.y)), mpz_class(c.want)) << c.x << ", " << c.y;
}

}  // namespace
}  // namespace computed::expr::formula
