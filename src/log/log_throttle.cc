/*
 * Decides whether a repeated log line may be written and reports counts left under quiet keys.
 * Admit finds or creates a slot under the mutex, Pass applies the period to an existing slot, and
 * Prune collects summaries that are written once the mutex is released.
 */
#include "log/log_throttle.h"

#include <utility>

namespace computed::log {

std::chrono::nanoseconds SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// An empty `now` falls back to the steady clock, so now_ can be called without a check.
LogThrottle::LogThrottle(std::chrono::nanoseconds period, MonotonicNow now, size_t max_keys)
    : period_(period), now_(now ? std::move(now) : MonotonicNow(SteadyNow)), max_keys_(max_keys) {}

// The period runs from the last written line, not the last seen. With 60 s and lines at 0, 10, 59
// and 60 s, those at 10 and 59 are held and the one at 60 returns 2.
std::optional<uint64_t> LogThrottle::Pass(Slot& slot, std::chrono::nanoseconds now, Level level) {
  slot.seen = now;
  if (now - slot.written < period_) {
    ++slot.held;
    slot.level = level;
    return std::nullopt;
  }
  const uint64_t held = slot.held;
  slot = Slot{now, now, 0, level};
  return held;
}

std::optional<uint64_t> LogThrottle::Admit(std::string_view key, std::string_view scope, Level level) {
  const std::chrono::nanoseconds now = now_();
  // One buffer per thread: no allocation for a key once it has grown.
  thread_local std::string full;
  // The '\0' keeps key "ab" with scope "c" apart from key "a" with scope "bc".
  full.assign(key).push_back('\0');
  full.append(scope);
  std::vector<Summary> summaries;
  std::optional<uint64_t> admitted;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(full);
    if (it != slots_.end()) {
      // Its own count goes on its own line rather than into a summary.
      admitted = Pass(it->second, now, level);
      // Pass has just set this slot's `seen` to now, so with a positive period Prune cannot remove
      // it.
      if (now - pruned_ >= period_) Prune(now, summaries);
    } else {
      // Pruning comes before the size check so that room freed by quiet keys can go to this one.
      if (now - pruned_ >= period_) Prune(now, summaries);
      if (slots_.size() < max_keys_) {
        slots_.emplace(full, Slot{now, now, 0, level});
        admitted = 0;
      } else if (!shared_) {
        shared_ = Slot{now, now, 0, level};
        admitted = 0;
      } else {
        admitted = Pass(*shared_, now, level);
      }
    }
  }
  // Outside the lock, so slow log output does not block other threads in Admit.
  WriteSummaries(summaries);
  return admitted;
}

void LogThrottle::Prune(std::chrono::nanoseconds now, std::vector<Summary>& summaries) {
  pruned_ = now;
  std::erase_if(slots_, [&](auto& entry) {
    const Slot& slot = entry.second;
    if (now - slot.seen < period_) return false;
    if (slot.held > 0) summaries.push_back({std::move(entry.first), slot.held, slot.level});
    return true;
  });
  if (shared_ && now - shared_->seen >= period_) {
    // A lone '\0' splits into an empty line and an empty scope, which WriteSummaries turns into
    // the placeholder text without a "project" field.
    if (shared_->held > 0) summaries.push_back({std::string(1, '\0'), shared_->held, shared_->level});
    shared_.reset();
  }
}

void LogThrottle::WriteSummaries(const std::vector<Summary>& summaries) {
  for (const Summary& summary : summaries) {
    if (!Default().Enabled(summary.level)) continue;
    const size_t split = summary.key.find('\0');
    const std::string_view line = std::string_view(summary.key).substr(0, split);
    const std::string_view scope = std::string_view(summary.key).substr(split + 1);
    std::vector<Field> fields;
    fields.push_back({"line", line.empty() ? std::string("(lines beyond the kept keys)") : std::string(line)});
    if (!scope.empty()) fields.push_back({"project", std::string(scope)});
    fields.push_back({"suppressed", std::to_string(summary.held)});
    Default().Write(summary.level, "repeated log lines held back", fields);
  }
}

size_t LogThrottle::Keys() {
  std::lock_guard lock(mutex_);
  return slots_.size() + (shared_ ? 1 : 0);
}

}  // namespace computed::log
