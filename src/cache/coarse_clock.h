#pragma once

#include <time.h>

#include <chrono>

#include "store/cron/clock.h"

namespace computed::cache {

// The wall clock read at the kernel's tick resolution (a few milliseconds),
// about five times cheaper than the precise one. Entry lifetimes of a minute
// do not need more, and a cache hit reads the clock every time.
class CoarseClock final : public store::cron::Clock {
 public:
  store::cron::TimePoint Now() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return store::cron::TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::optional<store::cron::TimePoint> deadline) override {
    if (deadline) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
};

}  // namespace computed::cache
