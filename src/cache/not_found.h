#pragma once

// Remembered "not found" answers: a message for a device, model or tag that
// does not exist would otherwise make a Redis read and a platform call every
// time. Only the platform's answer that the record does not exist (and a
// tag that the records read do not define) is remembered; a transport
// failure, a time-out or a Redis error is tried again at the next lookup, so
// that an outage is never kept.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "api/errors.h"
#include "cache/ttl_cache.h"
#include "store/cron/clock.h"
#include "util/error.h"

namespace computed::cache {

// How long a not-found answer is remembered unless configured.
inline constexpr std::chrono::seconds kNotFoundLifetime{10};

// The lifetime of setting `App.NotFoundTTL` in seconds: 0 (absent) means
// kNotFoundLifetime, a negative value remembers nothing.
inline std::chrono::nanoseconds NotFoundLifetime(int64_t seconds) {
  if (seconds < 0) return std::chrono::nanoseconds::zero();
  return seconds == 0 ? std::chrono::nanoseconds(kNotFoundLifetime) : std::chrono::seconds(seconds);
}

// The detail of an error saying that the records read do not define a tag.
struct TagNotDefined {};

// Whether `error` says that what was looked up does not exist, rather than
// that it could not be found out.
inline bool IsNotFound(const util::Error& error) {
  return api::IsNotFound(error) || error.As<TagNotDefined>() != nullptr;
}

// The not-found answers of one cache by key, each for the lifetime given;
// a lifetime of zero or less remembers nothing. At most kMaxEntries: ids or
// field names a driver makes up must not fill memory, so when full, the
// expired answers are dropped (at most once a lifetime) and new answers are
// not remembered meanwhile.
class NotFoundMemory {
 public:
  static constexpr size_t kMaxEntries = 10'000;

  NotFoundMemory(std::chrono::nanoseconds lifetime, std::shared_ptr<store::cron::Clock> clock)
      : lifetime_(lifetime), clock_(clock), errors_(std::move(clock)) {}

  // The error answered for `key` while it is remembered.
  std::optional<util::Error> Get(std::string_view key) const {
    if (lifetime_ <= std::chrono::nanoseconds::zero()) return std::nullopt;
    auto error = errors_.Get(key);
    if (!error) return std::nullopt;
    return **error;
  }
  // Remembers `error` for `key` when it is a not-found answer; whether it was.
  bool Remember(std::string_view key, const util::Error& error) {
    if (lifetime_ <= std::chrono::nanoseconds::zero() || !IsNotFound(error)) return false;
    if (entries_.load(std::memory_order_relaxed) >= kMaxEntries) {
      const int64_t now = clock_->Now().time_since_epoch().count();
      int64_t last = last_purge_.load(std::memory_order_relaxed);
      if (now - last < std::chrono::duration_cast<store::cron::TimePoint::duration>(lifetime_).count() ||
          !last_purge_.compare_exchange_strong(last, now)) {
        return false;
      }
      Purge();
      if (entries_.load(std::memory_order_relaxed) >= kMaxEntries) return false;
    }
    if (errors_.Set(key, std::make_shared<const util::Error>(error), lifetime_)) {
      entries_.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  }
  size_t Purge() {
    const size_t removed = errors_.Purge();
    entries_.fetch_sub(removed, std::memory_order_relaxed);
    return removed;
  }

 private:
  const std::chrono::nanoseconds lifetime_;
  std::shared_ptr<store::cron::Clock> clock_;
  std::atomic<size_t> entries_{0};
  std::atomic<int64_t> last_purge_{std::numeric_limits<int64_t>::min() / 2};
  TtlCache<std::shared_ptr<const util::Error>> errors_;
};

}  // namespace computed::cache
