#include "convert/round.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace computed::convert {
namespace {

// Equal values with equal signs (so -0 differs from 0), or both NaN.
bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

TEST(FormatFloatThreeDigitTest, RoundsTheExactBinaryValueWithTiesToEven) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    double want;
  };
  const Case cases[] = {
      {1.0625, 1.062},   // exact tie, 2 is even
      {1.0635, 1.063},   // stored just below the tie
      {0.1875, 0.188},   // exact tie, 7 is odd
      {-0.0625, -0.062},
      {1.0005, 1.0},     // stored just below
      {2.0005, 2.001},   // stored just above
      {-0.0004, -0.0},
      {0.0004, 0.0},
      {-5e-324, -0.0},
      {123.4564999, 123.456},
      {0.1, 0.1},
      {2.0, 2.0},
      {1e20, 1e20},
      {1.7976931348623157e308, 1.7976931348623157e308},
      {std::nan(""), std::nan("")},
      {inf, inf},
      {-inf, -inf},
  };
  for (const Case& c : cases) {
    const double got = FormatFloatThreeDigit(c.value);
    EXPECT_TRUE(SameDouble(got, c.want)) << c.value << " gave " << got << ", want " << c.want;
  }
}

TEST(RoundToDigitsTest, RoundsToTheGivenPlaces) {
  struct Case {
    double value;
    int digits;
    double want;
  };
  const Case cases[] = {
      {1.005, 2, 1.0},  // stored just below 1.005
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-2.5, 0, -2.0},
      {-0.4, 0, -0.0},
      {1.23456, 4, 1.2346},
      {1.0625, 3, 1.062},
      {0.1, 20, 0.1},
      // More places than any double has: the value is kept exactly.
      {0.1, 5000, 0.1},
      {5e-324, 1074, 5e-324},
      {5e-324, 324, 5e-324},
      {5e-324, 323, 0.0},
      {-1.7976931348623157e308, 2000, -1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    auto got = RoundToDigits(c.value, c.digits);
    ASSERT_TRUE(got.ok()) << c.value << " " << c.digits;
    EXPECT_TRUE(SameDouble(*got, c.want)) << c.value << " to " << c.digits << " gave " << *got;
  }
  EXPECT_TRUE(SameDouble(*RoundToDigits(std::nan(""), 2), std::nan("")));

  auto negative = RoundToDigits(1.5, -1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().Text(), "invalid number of decimal places: -1");
}

}  // namespace
}  // namespace computed::convert
