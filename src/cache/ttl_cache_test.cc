/*
 * Steps a manual clock past chosen moments, so expiry can be checked to the second without
 * sleeping. The tests store entries, advance the clock and compare what Get, GetAndRenew, Purge
 * and Size report. The last test leaves the clock still and uses the cache from several threads at
 * once.
 */
#include "cache/ttl_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace computed::cache {
namespace {

using std::chrono::seconds;

class TtlCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<store::cron::ManualClock> clock_ =
      std::make_shared<store::cron::ManualClock>(store::cron::TimePoint(seconds(1'700'000'000)));
  // Declared after clock_, because members are initialised in order and the cache takes its clock
  // from there.
  TtlCache<int> cache_{clock_};
};

TEST_F(TtlCacheTest, EntryLivesForItsLifetimeFromStoring) {
  cache_.Set("a", 1, seconds(60));
  cache_.Set("b", 2, seconds(120));
  clock_->Advance(seconds(59));
  EXPECT_EQ(cache_.Get("a"), 1);
  // At 60 s the expiry equals now, which the cache's `<=` counts as expired.
  clock_->Advance(seconds(1));
  EXPECT_EQ(cache_.Get("a"), std::nullopt) << "expired at exactly its lifetime";
  EXPECT_EQ(cache_.Get("b"), 2);
  EXPECT_EQ(cache_.Get("never"), std::nullopt);
}

TEST_F(TtlCacheTest, StoringAgainReplacesValueAndLifetime) {
  cache_.Set("a", 1, seconds(60));
  clock_->Advance(seconds(50));
  cache_.Set("a", 2, seconds(60));
  // Now 100 s after the first Set but 50 s after the second, whose expiry is at 110 s.
  clock_->Advance(seconds(50));
  EXPECT_EQ(cache_.Get("a"), 2);
}

TEST_F(TtlCacheTest, RenewingLookupKeepsAnEntryInUseIndefinitely) {
  cache_.Set("tag", 7, seconds(60));
  for (int minute = 0; minute < 10; ++minute) {
    clock_->Advance(seconds(59));
    ASSERT_EQ(cache_.GetAndRenew("tag", seconds(60)), 7) << "after " << minute + 1 << " renewals";
  }
  // The last renewal, at 590 s, moved the expiry to 650 s. Get at 649 s must leave it there, so
  // one second later the entry is gone.
  clock_->Advance(seconds(59));
  EXPECT_EQ(cache_.Get("tag"), 7) << "a plain lookup does not renew";
  clock_->Advance(seconds(1));
  EXPECT_EQ(cache_.Get("tag"), std::nullopt);
  EXPECT_EQ(cache_.GetAndRenew("tag", seconds(60)), std::nullopt) << "an expired entry is not revived";
}

TEST_F(TtlCacheTest, PurgeRemovesOnlyExpiredEntries) {
  for (int i = 0; i < 1000; ++i) cache_.Set("short" + std::to_string(i), i, seconds(10));
  for (int i = 0; i < 1000; ++i) cache_.Set("long" + std::to_string(i), i, seconds(1000));
  clock_->Advance(seconds(10));
  EXPECT_EQ(cache_.Size(), 2000u);
  EXPECT_EQ(cache_.Purge(), 1000u);
  EXPECT_EQ(cache_.Size(), 1000u);
  EXPECT_EQ(cache_.Get("long999"), 999);
}

TEST_F(TtlCacheTest, ConcurrentWritersAndReadersSeeEveryValueStored) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        // The thread number in the key keeps writers apart, so Size must come to exactly 4 * 2000
        // = 8000.
        std::string key = std::to_string(t) + ":" + std::to_string(i);
        cache_.Set(key, i, seconds(60));
        ASSERT_EQ(cache_.GetAndRenew(key, seconds(60)), i);
        (void)cache_.Get(std::to_string((t + 1) % kThreads) + ":" + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(cache_.Size(), static_cast<size_t>(kThreads * kKeys));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(cache_.Get(std::to_string(t) + ":1999"), 1999);
}

}  // namespace
}  // namespace computed::cache
