#include "pipeline/resolution.h"

#include <gtest/gtest.h>

#include <limits>

namespace computed::pipeline {
namespace {

TEST(DecimalPlacesTest, FixedTruncatedAndThreeWithout) {
  struct Case {
    json::Value fixed;
    std::optional<int> want;  // none: not a number
  };
  const Case cases[] = {
      {json::Value(), 3}, {1.0, 1}, {2.7, 2}, {0.0, 0}, {-1.0, -1}, {"2", std::nullopt}, {true, std::nullopt},
      // Beyond an int the places saturate: all digits there are, or none
      // (which the rounding refuses).
      {1e10, std::numeric_limits<int>::max()}, {1e300, std::numeric_limits<int>::max()},
      {-1e300, std::numeric_limits<int>::min()},
  };
  for (const Case& c : cases) {
    entity::Tag tag;
    tag.Fixed = c.fixed;
    auto places = DecimalPlaces(tag);
    ASSERT_EQ(places.ok(), c.want.has_value()) << util::Format("%v", c.fixed);
    if (places) {
      EXPECT_EQ(*places, *c.want);
    }
  }
}

}  // namespace
}  // namespace computed::pipeline
