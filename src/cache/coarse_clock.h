#pragma once

#include <time.h>

#include <chrono>

#include "store/cron/clock.h"

namespace computed::cache {

// The monotonic clock read at the kernel's tick resolution (a few
// milliseconds), about five times cheaper than the precise one. Entry
// lifetimes of a minute do not need more, and a cache hit reads the clock
// every time. Monotonic, so that setting the system time neither keeps
// entries for hours nor expires them all at once; only differences between
// its readings mean anything.
class CoarseClock final : public store::cron::Clock {
 public:
  store::cron::TimePoint Now() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return store::cron::TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::optional<store::cron::TimePoint> deadline) override {
    store::cron::SteadyClock().WaitUntil(cv, lock, deadline);
  }
};

}  // namespace computed::cache
