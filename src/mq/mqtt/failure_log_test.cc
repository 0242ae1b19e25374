/*
 * Feeds one log a timed run of failures and successes and checks which of them yield a line.
 */
#include "mq/mqtt/failure_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace computed::mq::mqtt {
namespace {

using namespace std::chrono_literals;

TEST(FailureLogTest, LogsChangesAtOnceAndRepeatsOncePerInterval) {
  struct Step {
    int at_seconds;
    std::string failure;  // "" resets (a success)
    std::optional<std::string> line;
  };
  // The interval runs from the last line, not the last failure: 1 and 5 are held back against 0,
  // and 10 - 0 is no longer under 10 s, so that line reports 2. The reset at 14 also drops the
  // repeat counted at 13, so 15 has no suffix.
  const std::vector<Step> steps = {
      {0, "refused", "refused"},
      {1, "refused", std::nullopt},
      {5, "refused", std::nullopt},
      {10, "refused", "refused (2 more since the last line)"},
      {11, "timed out", "timed out"},  // a new cause is never held back
      {12, "refused", "refused"},
      {13, "refused", std::nullopt},
      {14, "", std::nullopt},
      {15, "refused", "refused"},  // a success ends the run
      {24, "refused", std::nullopt},
      {25, "refused", "refused (1 more since the last line)"},
  };
  FailureLog log(10s);
  // The clock's epoch will do, as only differences between times count.
  const FailureLog::Clock::time_point start;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_seconds);
    if (step.failure.empty()) {
      log.Reset();
      continue;
    }
    EXPECT_EQ(log.Note(step.failure, start + std::chrono::seconds(step.at_seconds)), step.line);
  }
}

}  // namespace
}  // namespace computed::mq::mqtt
