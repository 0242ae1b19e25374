#pragma once

// Lets one log line a period through per key and counts the lines held back
// meanwhile: for a failure that would otherwise be logged with every message.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/cron/clock.h"

namespace computed::store::cron {

class LogThrottle {
 public:
  LogThrottle(std::chrono::nanoseconds period, std::shared_ptr<store::cron::Clock> clock);

  // When a line under `key` may be written now: how many were held back
  // since the last one written. None while it is to be held back.
  std::optional<uint64_t> Admit(std::string_view key);

 private:
  struct Slot {
    store::cron::TimePoint written;
    uint64_t held = 0;
  };
  // Keys beyond this many make a pass, at most once a period, that drops
  // those quiet for a period; beyond kMaxKeys a new key's lines are all
  // written, untracked, so that ever new keys neither grow the map nor cost
  // a pass each.
  static constexpr size_t kPruneAbove = 1024;
  static constexpr size_t kMaxKeys = 16 * 1024;

  const std::chrono::nanoseconds period_;
  std::shared_ptr<store::cron::Clock> clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;
  std::optional<store::cron::TimePoint> pruned_;  // the last pass
};

}  // namespace computed::store::cron
