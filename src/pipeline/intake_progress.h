#pragma once

// How far the intake's delivery path has come: deliveries that entered it
// and those that left it (handed to a handler or dropped). The delivery
// path runs on the broker's thread and waits there for a handler slot, so a
// delivery that stays inside holds the broker's deliveries back.

#include <atomic>
#include <cstdint>

namespace computed::pipeline {

struct IntakeProgress {
  uint64_t entered = 0;
  uint64_t left = 0;

  bool Busy() const { return entered != left; }
};

// True when the intake is stuck: a delivery was inside the path at `before`,
// is still inside `now`, and none has left in between. An idle intake, or
// one that hands deliveries on, is not.
inline bool Stuck(const IntakeProgress& before, const IntakeProgress& now) {
  return before.Busy() && now.Busy() && now.left == before.left;
}

// The counters, bumped by the delivery path.
class IntakeCounters {
 public:
  // Counts one delivery in for as long as it lives.
  class Inside {
   public:
    explicit Inside(IntakeCounters& counters) : counters_(counters) {
      counters_.entered_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Inside() { counters_.left_.fetch_add(1, std::memory_order_release); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    IntakeCounters& counters_;
  };

  // `left` is read first (acquiring the entries before it), so that a
  // reading never shows more deliveries out than in.
  IntakeProgress Read() const {
    const uint64_t left = left_.load(std::memory_order_acquire);
    return {.entered = entered_.load(std::memory_order_relaxed), .left = left};
  }

 private:
  std::atomic<uint64_t> entered_ = 0;
  std::atomic<uint64_t> left_ = 0;
};

}  // namespace computed::pipeline
