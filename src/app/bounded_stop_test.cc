/*
 * Covers both ends of BoundedCleanup: a clean-up that finishes returns control to the caller, and
 * one that hangs ends the process with status 0 and a log line.
 */
#include "app/bounded_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace computed::app {
namespace {

using namespace std::chrono_literals;

TEST(BoundedCleanupTest, ACleanUpThatFinishesInTimeReturnsAfterIt) {
  std::atomic<bool> ran{false};
  // The bound is far longer than the work, since reaching it would end the whole test process.
  Cleanup bounded = BoundedCleanup([&] { ran = true; }, 10s, [] { return std::string("nothing"); });
  bounded();
  EXPECT_TRUE(ran.load());
}

TEST(BoundedCleanupDeathTest, ACleanUpStuckOnABackendEndsTheProcessWithStatusZeroAtTheBound) {
  // The bounded clean-up starts a thread, so the child process re-executes the test binary instead
  // of continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A clean-up that waits for a call no backend answers.
        Cleanup bounded = BoundedCleanup(
            [] {
              std::mutex mutex;
              std::condition_variable never;
              std::unique_lock lock(mutex);
              never.wait(lock, [] { return false; });
            },
            200ms, [] { return std::string("1 handler calls and 2 supervision tasks still running"); });
        bounded();
        std::exit(3);  // not reached: the bound ends the process
      },
      ::testing::ExitedWithCode(0), "stop did not finish within 200 ms: 1 handler calls and 2 supervision tasks");
}

}  // namespace
}  // namespace computed::app
