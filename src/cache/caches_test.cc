/*
 * Checks on a manual clock that the purge is registered one interval ahead; the clock is not
 * advanced, so the job never falls due.
 */
#include "cache/caches.h"

#include <gtest/gtest.h>

namespace computed::cache {
namespace {

TEST(SchedulePurgeTest, PurgesOnTheSchedulerEveryTenMinutes) {
  const store::cron::TimePoint start(std::chrono::seconds(1'800'000'000));
  auto clock = std::make_shared<store::cron::ManualClock>(start);
  store::cron::Cron cron(clock);
  cron.Start();
  // Null clients suffice, as nothing is looked up.
  const Caches caches = NewCaches(nullptr, nullptr, clock);
  auto id = SchedulePurge(cron, caches);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(cron.NextRun(*id), start + kPurgeInterval);
  cron.Stop();
}

}  // namespace
}  // namespace computed::cache
