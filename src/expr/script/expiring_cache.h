#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace computed::expr::script {

// A map from text to values, each of which lives `lifetime` after it was last
// stored. Expired entries are invisible at once and removed by `Sweep`, which
// the owner calls from a timer. Values leave the cache by being handed back
// to the caller, so that their destruction (which may be slow) never happens
// under the cache's lock. Safe for concurrent use.
template <class V>
class ExpiringCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ExpiringCache(std::chrono::steady_clock::duration lifetime, Clock clock)
      : lifetime_(lifetime), clock_(std::move(clock)) {}

  // The live value under `key`.
  std::optional<V> Get(std::string_view key) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.expires <= now) return std::nullopt;
    return found->second.value;
  }

  // Stores `value` under `key`; returns the value it replaced, if any.
  std::optional<V> Put(std::string_view key, V value) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      entries_.emplace(std::string(key), Entry{std::move(value), now + lifetime_});
      return std::nullopt;
    }
    std::optional<V> replaced(std::move(found->second.value));
    found->second = Entry{std::move(value), now + lifetime_};
    return replaced;
  }

  // The live value under `key`, or else `make()` stored under it (so that
  // callers racing on a missing key share one value); with it, the expired
  // value it replaced, if any, for the caller to drop outside the lock.
  template <class Make>
  std::pair<V, std::optional<V>> GetOrInsert(std::string_view key, Make make) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      V value = make();
      entries_.emplace(std::string(key), Entry{value, now + lifetime_});
      return {std::move(value), std::nullopt};
    }
    if (found->second.expires > now) return {found->second.value, std::nullopt};
    std::optional<V> replaced(std::move(found->second.value));
    found->second = Entry{make(), now + lifetime_};
    return {found->second.value, std::move(replaced)};
  }

  // Removes the expired entries and returns their values.
  std::vector<V> Sweep() {
    auto now = clock_();
    std::vector<V> expired;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.expires <= now) {
        expired.push_back(std::move(it->second.value));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return expired;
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

  const std::chrono::steady_clock::duration lifetime_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace computed::expr::script
