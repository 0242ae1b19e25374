#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "store/cron/schedule.h"

namespace computed::store::cron {

// The scheduler's time source; tests substitute a clock they move by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits on `cv` (whose mutex `lock` holds) until `deadline` by this clock
  // or a notification; may return early, callers check again.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::optional<TimePoint> deadline) = 0;
};

// The wall clock.
class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::optional<TimePoint> deadline) override {
    if (deadline) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
};

// The monotonic clock, for periods and lifetimes: it never steps when the
// system time is set. Its readings share the type of wall-clock ones, but
// only their differences mean anything (the epoch is the boot).
class SteadyClock final : public Clock {
 public:
  TimePoint Now() override {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::steady_clock::now().time_since_epoch()));
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::optional<TimePoint> deadline) override {
    if (deadline) {
      cv.wait_until(lock, std::chrono::steady_clock::time_point(
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  deadline->time_since_epoch())));
    } else {
      cv.wait(lock);
    }
  }
};

// A clock that moves only when told to. A waiting scheduler looks at it
// again every millisecond of real time, and `WaitIdle` tells when it has
// caught up with the last move.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}

  TimePoint Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void Advance(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    now_ += step;
    ++moves_;
  }

  // Blocks until a scheduler waits for a time after the present one after
  // the last Advance, that is until everything due has been dispatched.
  // False after `timeout` of real time.
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return idle_at_move_ == moves_; });
  }

  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::optional<TimePoint> deadline) override {
    {
      std::lock_guard own(mutex_);
      if (!deadline || *deadline > now_) {
        idle_at_move_ = moves_;
        idle_.notify_all();
      }
    }
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  TimePoint now_;
  long moves_ = 0;
  long idle_at_move_ = -1;
};

}  // namespace computed::store::cron
