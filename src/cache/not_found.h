#pragma once

// Remembered "not found" answers: a message for a device, model or tag that
// does not exist would otherwise make a Redis read and a platform call every
// time. Only the platform's answer that the record does not exist (and a
// tag that the records read do not define) is remembered; a transport
// failure, a time-out or a Redis error is tried again at the next lookup, so
// that an outage is never kept.

#include <chrono>
#include <cstdint>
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
// a lifetime of zero or less remembers nothing.
class NotFoundMemory {
 public:
  NotFoundMemory(std::chrono::nanoseconds lifetime, std::shared_ptr<store::cron::Clock> clock)
      : lifetime_(lifetime), errors_(std::move(clock)) {}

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
    errors_.Set(key, std::make_shared<const util::Error>(error), lifetime_);
    return true;
  }
  size_t Purge() { return errors_.Purge(); }

 private:
  const std::chrono::nanoseconds lifetime_;
  TtlCache<std::shared_ptr<const util::Error>> errors_;
};

}  // namespace computed::cache
