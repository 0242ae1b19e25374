/*
 * Compares the clock with the time of each key's last written line, under one mutex so that the
 * decision and the held-back count change together.
 */
#include "store/cron/log_throttle.h"

namespace computed::store::cron {

LogThrottle::LogThrottle(std::chrono::nanoseconds period, std::shared_ptr<store::cron::Clock> clock)
    : period_(period), clock_(std::move(clock)) {}

std::optional<uint64_t> LogThrottle::Admit(std::string_view key) {
  const store::cron::TimePoint now = clock_->Now();
  std::lock_guard lock(mutex_);
  auto it = slots_.find(std::string(key));
  if (it != slots_.end()) {
    Slot& slot = it->second;
    // With a period of 5 s and a line written at 0, lines at 1 and 4 are held back and one at
    // exactly 5 returns 2.
    if (now - slot.written < period_) {
      ++slot.held;
      return std::nullopt;
    }
    const uint64_t held = slot.held;
    slot = Slot{now, 0};
    return held;
  }
  if (slots_.size() >= kPruneAbove && (!pruned_ || now - *pruned_ >= period_)) {
    pruned_ = now;
    std::erase_if(slots_, [&](const auto& entry) { return now - entry.second.written >= period_; });
  }
  if (slots_.size() >= kMaxKeys) return 0;
  slots_.emplace(std::string(key), Slot{now, 0});
  return 0;
}

}  // namespace computed::store::cron
