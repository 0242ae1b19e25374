#include "log/log_throttle.h"

#include <gtest/gtest.h>

#include <string>

#include "support/captured_log.h"
#include "support/log_helpers.h"

namespace computed::log {
namespace {

using std::chrono::seconds;

// A clock moved by hand.
struct HandClock {
  std::chrono::nanoseconds now = seconds(1'800'000'000);
  MonotonicNow Reading() {
    return [this] { return now; };
  }
};

std::string FieldOr(const testing::TextFields& fields, const std::string& key) {
  const std::string* value = testing::FindField(fields, key);
  return value ? *value : "-";
}

TEST(LogThrottleTest, OneLineAPeriodPerKeyAndScopeWithTheCountHeldBack) {
  struct Step {
    const char* name;
    seconds advance;  // the clock moves this much first
    const char* key;
    const char* scope;
    std::optional<uint64_t> want;  // none: held back
  };
  const Step steps[] = {
      {"the first line of a key is written", seconds(0), "a %s", "p1", 0},
      {"a second within the period is held back", seconds(1), "a %s", "p1", std::nullopt},
      {"another key has its own period", seconds(0), "b %s", "p1", 0},
      {"the same key in another scope has its own period", seconds(0), "a %s", "p2", 0},
      {"and is held back in its own turn", seconds(0), "a %s", "p2", std::nullopt},
      {"still held back just before the period ends", seconds(3), "a %s", "p1", std::nullopt},
      {"a period after the last line written: written with the count", seconds(1), "a %s", "p1", 2},
      {"the count starts again", seconds(0), "a %s", "p1", std::nullopt},
      {"the other key held none back", seconds(1), "b %s", "p1", 0},
      {"the other scope's count is its own", seconds(0), "a %s", "p2", 1},
  };
  HandClock clock;
  LogThrottle throttle(seconds(5), clock.Reading());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock.now += step.advance;
    EXPECT_EQ(throttle.Admit(step.key, step.scope), step.want);
  }
}

// Lines held back under a key that then goes quiet are reported by a summary
// record once the key is dropped, at the level of the lines held back.
TEST(LogThrottleTest, TheCountOfAKeyThatWentQuietReachesASummary) {
  struct Case {
    const char* name;
    int held;             // lines held back after the first
    Level level;
    bool want_summary;
  };
  const Case cases[] = {
      {"nothing held back: no summary", 0, Level::kError, false},
      {"errors held back", 3, Level::kError, true},
      {"warnings held back", 7, Level::kWarning, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::computed::testing::LogCapture log(Level::kInfo);
    HandClock clock;
    LogThrottle throttle(seconds(60), clock.Reading());
    ASSERT_EQ(throttle.Admit("quiet %s", "p1", c.level), 0u);
    for (int i = 0; i < c.held; ++i) ASSERT_FALSE(throttle.Admit("quiet %s", "p1", c.level));
    clock.now += seconds(61);
    // Another key's line is what looks at the quiet ones.
    ASSERT_EQ(throttle.Admit("busy", "p1", Level::kError), 0u);
    EXPECT_EQ(throttle.Keys(), 1u) << "the quiet key is dropped";
    std::vector<std::string> summaries;
    for (const auto& fields : log.Fields()) {
      summaries.push_back(FieldOr(fields, "level") + " " + FieldOr(fields, "msg") + " line=" +
                          FieldOr(fields, "line") + " project=" + FieldOr(fields, "project") +
                          " suppressed=" + FieldOr(fields, "suppressed"));
    }
    std::vector<std::string> want;
    if (c.want_summary) {
      want.push_back(std::string(LevelName(c.level)) +
                     " repeated log lines held back line=quiet %s project=p1 suppressed=" + std::to_string(c.held));
    }
    EXPECT_EQ(summaries, want);
  }
}

// However many keys come, the throttle keeps a bounded number; the keys
// beyond it share one period between them.
TEST(LogThrottleTest, KeysBeyondTheBoundShareOneKey) {
  ::computed::testing::LogCapture log(Level::kInfo);
  HandClock clock;
  LogThrottle throttle(seconds(60), clock.Reading(), /*max_keys=*/8);
  int written = 0;
  for (int i = 0; i < 10'000; ++i) {
    if (throttle.Admit("line " + std::to_string(i))) ++written;
  }
  EXPECT_EQ(written, 9) << "eight keys of their own and the shared one";
  EXPECT_EQ(throttle.Keys(), 9u);
  clock.now += seconds(60);
  EXPECT_EQ(throttle.Admit("line new"), 0u) << "a period later the quiet keys have gone";
  EXPECT_EQ(throttle.Keys(), 1u);
  const auto records = log.Fields();
  ASSERT_EQ(records.size(), 1u) << "one summary: only the shared key held lines back";
  EXPECT_EQ(FieldOr(records[0], "suppressed"), "9991");
}

}  // namespace
}  // namespace computed::log
