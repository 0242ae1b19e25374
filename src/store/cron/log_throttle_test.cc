#include "store/cron/log_throttle.h"

#include <gtest/gtest.h>

namespace computed::store::cron {
namespace {

using std::chrono::seconds;

TEST(LogThrottleTest, OneLineAPeriodPerKeyWithTheCountHeldBack) {
  struct Step {
    const char* name;
    seconds advance;  // the clock moves this much first
    const char* key;
    std::optional<uint64_t> want;  // none: held back
  };
  const Step steps[] = {
      {"the first line of a key is written", seconds(0), "p:a", 0},
      {"a second within the period is held back", seconds(1), "p:a", std::nullopt},
      {"another key has its own period", seconds(0), "p:b", 0},
      {"still held back just before the period ends", seconds(3), "p:a", std::nullopt},
      {"a period after the last line written: written with the count", seconds(1), "p:a", 2},
      {"the count starts again", seconds(0), "p:a", std::nullopt},
      {"the other key held none back", seconds(1), "p:b", 0},
  };
  auto clock = std::make_shared<store::cron::ManualClock>(store::cron::TimePoint(seconds(1'800'000'000)));
  LogThrottle throttle(seconds(5), clock);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock->Advance(step.advance);
    EXPECT_EQ(throttle.Admit(step.key), step.want);
  }
}

// Ever new keys within one period: each key's first line is written, the
// map stays bounded and no line is held back for want of room.
TEST(LogThrottleTest, EverNewKeysAreWrittenAndKeepTheMapBounded) {
  auto clock = std::make_shared<store::cron::ManualClock>(store::cron::TimePoint(seconds(1'800'000'000)));
  LogThrottle throttle(seconds(5), clock);
  for (int i = 0; i < 100'000; ++i) ASSERT_EQ(throttle.Admit("k" + std::to_string(i)), 0u) << i;
  EXPECT_EQ(throttle.Admit("k1"), std::nullopt) << "a key tracked is still held back";
  clock->Advance(seconds(5));
  EXPECT_EQ(throttle.Admit("new"), 0u);
  EXPECT_EQ(throttle.Admit("new"), std::nullopt) << "the quiet keys made room again";
}

}  // namespace
}  // namespace computed::store::cron
