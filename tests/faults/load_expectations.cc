/*
 * Turns the load's counters into test failures: one function waits for the outputs and then checks
 * a single snapshot of the counts, the other renders such a snapshot as text for the messages.
 */
#include "faults/load_expectations.h"

#include <gtest/gtest.h>

#include <chrono>

namespace computed::faults {

std::string Describe(const LoadStats& stats) {
  std::string text = "sent " + std::to_string(stats.sent) + ", answered " + std::to_string(stats.answered) +
                     ", second pass " + std::to_string(stats.second) + ", refused " + std::to_string(stats.refused) +
                     ", wrong " + std::to_string(stats.wrong) + ", unknown " + std::to_string(stats.unknown);
  for (const auto& mistake : stats.mistakes) text += "\n  " + mistake;
  return text;
}

void ExpectAllAnsweredSince(ServiceUnderLoad& world, Clock::time_point since) {
  EXPECT_TRUE(world.load().WaitForOutputs(since, std::chrono::seconds(10))) << Describe(world.load().StatsSince(since));
  // Taken after the wait, so sending must have ended before the call: an input sent just now
  // counts as sent but not yet as answered.
  LoadStats stats = world.load().StatsSince(since);
  // Without this, a load that sent nothing would pass, as 0 answered equals 0 sent.
  EXPECT_GT(stats.sent, 0);
  EXPECT_EQ(stats.answered, stats.sent) << Describe(stats);
  EXPECT_EQ(stats.second, stats.sent) << Describe(stats);
  EXPECT_EQ(stats.wrong, 0) << Describe(stats);
  EXPECT_EQ(stats.unknown, 0) << Describe(stats);
}

}  // namespace computed::faults
