#pragma once

// Lets one log line a period through per key and counts the lines held back
// meanwhile: for a failure that would otherwise be logged with every message
// (or with every field of every message).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/level.h"
#include "log/logger.h"
#include "util/context.h"

namespace computed::log {

// A reading of a monotonic clock: only differences between readings mean
// anything. Tests pass one they move by hand.
using MonotonicNow = std::function<std::chrono::nanoseconds()>;

// The period of repeated lines of the hot path when none is configured
// (App.Log.RepeatPeriod).
constexpr std::chrono::seconds kRepeatPeriod{60};

// The steady clock's reading.
std::chrono::nanoseconds SteadyNow();

// Keys are kept while lines come under them. A key that has been quiet for a
// period is dropped (looked for once a period, when a line comes under any
// key): when lines were held back under it, a summary record
// ("repeated log lines held back", fields "line", "project" when there is
// one, and "suppressed") reports them at their level, so no count is lost.
// Beyond `max_keys` keys, new keys share one key of their own, so that
// memory stays bounded however many keys come.
class LogThrottle {
 public:
  static constexpr size_t kMaxKeys = 4096;

  explicit LogThrottle(std::chrono::nanoseconds period, MonotonicNow now = SteadyNow, size_t max_keys = kMaxKeys);

  // When a line under `key` (and `scope`, such as the project; keys of
  // different scopes are counted apart) may be written now: how many were
  // held back since the last one written. None while it is to be held back.
  // `level` is that of the line, for a summary.
  std::optional<uint64_t> Admit(std::string_view key, std::string_view scope = {}, Level level = Level::kError);

  std::chrono::nanoseconds period() const { return period_; }
  // Keys kept (the shared one included once used); for tests.
  size_t Keys();

 private:
  struct Slot {
    std::chrono::nanoseconds written{};  // the last line written
    std::chrono::nanoseconds seen{};     // the last line, written or not
    uint64_t held = 0;
    Level level = Level::kError;
  };
  struct Summary {
    std::string key;  // key, '\0', scope
    uint64_t held;
    Level level;
  };
  // Takes out the slots with no line for a period, keeping the summaries of
  // those that held lines back. Under the lock.
  void Prune(std::chrono::nanoseconds now, std::vector<Summary>& summaries);
  // Under `slot`: whether the line is written, and the count.
  std::optional<uint64_t> Pass(Slot& slot, std::chrono::nanoseconds now, Level level);
  static void WriteSummaries(const std::vector<Summary>& summaries);

  const std::chrono::nanoseconds period_;
  const MonotonicNow now_;
  const size_t max_keys_;
  std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;
  std::optional<Slot> shared_;  // the key of the keys beyond max_keys_
  std::chrono::nanoseconds pruned_{};
};

// The records of a hot path that may repeat with every message: each format
// is written once per period of the throttle per scope (the project), with
// the number of records of that format held back since in the field
// "suppressed". Records at a disabled level are neither written nor counted.
// Without a throttle every record is written.
class RepeatedLog {
 public:
  // Records with the standard fields of `ctx`.
  RepeatedLog(LogThrottle* throttle, const util::Context& ctx, std::string_view scope)
      : throttle_(throttle), ctx_(&ctx), scope_(scope) {}
  // Records without context fields.
  explicit RepeatedLog(LogThrottle* throttle, std::string_view scope = {}) : throttle_(throttle), scope_(scope) {}

  template <class... Args>
  void Logf(Level level, std::string_view format, const Args&... args) const {
    if (!Default().Enabled(level)) return;
    const std::optional<uint64_t> held = throttle_ ? throttle_->Admit(format, scope_, level) : 0;
    if (!held) return;
    Entry entry = ctx_ ? WithContext(*ctx_) : Entry(Default(), {});
    if (*held > 0) entry = std::move(entry).WithField("suppressed", std::to_string(*held));
    entry.Logf(level, format, args...);
  }
  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) const {
    Logf(Level::kDebug, format, args...);
  }
  template <class... Args>
  void Warnf(std::string_view format, const Args&... args) const {
    Logf(Level::kWarning, format, args...);
  }
  template <class... Args>
  void Errorf(std::string_view format, const Args&... args) const {
    Logf(Level::kError, format, args...);
  }

 private:
  LogThrottle* throttle_;
  const util::Context* ctx_ = nullptr;
  std::string_view scope_;
};

}  // namespace computed::log
