/*
 * Checks Stuck() on pairs of readings and checks that an Inside guard counts a delivery in when
 * built and out when destroyed.
 */
#include "pipeline/intake_progress.h"

#include <gtest/gtest.h>

#include <optional>

namespace computed::pipeline {
namespace {

TEST(IntakeProgressTest, StuckOnlyWhenTheSameDeliveryStaysInside) {
  struct Case {
    const char* title;
    IntakeProgress before, now;
    bool stuck;
  } cases[] = {
      {"idle both times", {3, 3}, {3, 3}, false},
      {"idle, then one inside", {3, 3}, {4, 3}, false},
      {"one inside, then idle", {4, 3}, {4, 4}, false},
      {"one inside both times, none left", {4, 3}, {4, 3}, true},
      {"more came, none left", {4, 3}, {9, 3}, true},
      {"inside both times, one left between", {4, 3}, {5, 4}, false},
      {"first reading", {0, 0}, {1, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Stuck(c.before, c.now), c.stuck) << c.title;
}

TEST(IntakeProgressTest, ADeliveryCountsInsideWhileItsGuardLives) {
  IntakeCounters counters;
  // An optional lets reset() end this guard after the inner one: the readings go from 1 in and 0
  // out, to 2 and 1, then to 2 and 2.
  std::optional<IntakeCounters::Inside> first(std::in_place, counters);
  EXPECT_TRUE(counters.Read().Busy());
  {
    IntakeCounters::Inside second(counters);
    EXPECT_EQ(counters.Read().entered, 2u);
  }
  EXPECT_EQ(counters.Read().left, 1u);
  first.reset();
  EXPECT_FALSE(counters.Read().Busy());
  EXPECT_EQ(counters.Read().entered, 2u);
}

}  // namespace
}  // namespace computed::pipeline
