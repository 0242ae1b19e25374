#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace computed::expr::script {

// A map from text to values, each of which lives `lifetime` after it was last
// stored. Expired entries are invisible at once and removed by a sweep that
// runs, during a use, when `sweep_every` has passed since the last one (no
// timer thread). Safe for concurrent use.
template <class V>
class ExpiringCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ExpiringCache(std::chrono::steady_clock::duration lifetime, std::chrono::steady_clock::duration sweep_every,
                Clock clock)
      : lifetime_(lifetime), sweep_every_(sweep_every), clock_(std::move(clock)), last_sweep_(clock_()) {}

  std::optional<V> Get(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto now = clock_();
    SweepIfDue(now);
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.expires <= now) return std::nullopt;
    return found->second.value;
  }

  void Put(std::string key, V value) {
    std::lock_guard lock(mutex_);
    auto now = clock_();
    SweepIfDue(now);
    entries_.insert_or_assign(std::move(key), Entry{std::move(value), now + lifetime_});
  }

  // The entries held, expired ones not yet swept included.
  size_t Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    std::chrono::steady_clock::time_point expires;
  };

  void SweepIfDue(std::chrono::steady_clock::time_point now) {
    if (now - last_sweep_ < sweep_every_) return;
    last_sweep_ = now;
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
  }

  const std::chrono::steady_clock::duration lifetime_;
  const std::chrono::steady_clock::duration sweep_every_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point last_sweep_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace computed::expr::script
