#pragma once

// An in-memory key-value cache with a lifetime per entry, safe for
// concurrent use. Keys are spread over shards by their hash, each shard under
// its own reader-writer lock, so readers on many threads rarely meet. An
// expired entry is never returned; it takes memory until Purge removes it
// (the service's scheduler calls Purge of every cache every kPurgeInterval).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "store/cron/clock.h"

namespace computed::cache {

// Lifetime of a record in the in-memory tier.
inline constexpr std::chrono::seconds kRecordLifetime{60};
// Period of the purge of expired entries.
inline constexpr std::chrono::seconds kPurgeInterval{600};

// `V` should be cheap to copy (a shared pointer to an immutable record): a
// hit returns a copy.
template <class V>
class TtlCache {
 public:
  explicit TtlCache(std::shared_ptr<store::cron::Clock> clock) : clock_(std::move(clock)) {}
  TtlCache(const TtlCache&) = delete;
  TtlCache& operator=(const TtlCache&) = delete;

  // The value of `key` while it has not expired.
  std::optional<V> Get(std::string_view key) const {
    const HashedKey hashed{key, std::hash<std::string_view>{}(key)};
    const Shard& shard = ShardOf(hashed.hash);
    const int64_t now = Now();
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(hashed);
    if (it == shard.entries.end() || it->second.expires_at.load(std::memory_order_relaxed) <= now) return std::nullopt;
    return it->second.value;
  }

  // Get, and when found, the entry lives `lifetime` from now: as if it were
  // stored again, without taking the shard's write lock. A renewal within
  // kRenewalStep of the last one is skipped, so that readers of a hot entry
  // on many threads do not all write its cache line.
  std::optional<V> GetAndRenew(std::string_view key, std::chrono::nanoseconds lifetime) const {
    const HashedKey hashed{key, std::hash<std::string_view>{}(key)};
    const Shard& shard = ShardOf(hashed.hash);
    const int64_t now = Now();
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(hashed);
    if (it == shard.entries.end() || it->second.expires_at.load(std::memory_order_relaxed) <= now) return std::nullopt;
    const int64_t renewed = now + lifetime.count();
    if (renewed - it->second.expires_at.load(std::memory_order_relaxed) >= kRenewalStep.count()) {
      it->second.expires_at.store(renewed, std::memory_order_relaxed);
    }
    return it->second.value;
  }

  // Stores `value` under `key` for `lifetime`, replacing what was there;
  // whether the key was not held before.
  bool Set(std::string_view key, V value, std::chrono::nanoseconds lifetime) {
    const size_t hash = std::hash<std::string_view>{}(key);
    Shard& shard = ShardOf(hash);
    const int64_t expires_at = Now() + lifetime.count();
    std::unique_lock lock(shard.mutex);
    auto it = shard.entries.find(HashedKey{key, hash});
    const bool added = it == shard.entries.end();
    if (added) it = shard.entries.try_emplace(std::string(key)).first;
    it->second.value = std::move(value);
    it->second.expires_at.store(expires_at, std::memory_order_relaxed);
    return added;
  }

  // Removes the expired entries; how many.
  size_t Purge() {
    const int64_t now = Now();
    size_t removed = 0;
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      removed += std::erase_if(shard.entries, [now](const auto& entry) {
        return entry.second.expires_at.load(std::memory_order_relaxed) <= now;
      });
    }
    return removed;
  }

  // Entries held, expired ones included.
  size_t Size() const {
    size_t size = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      size += shard.entries.size();
    }
    return size;
  }

 private:
  static constexpr size_t kShards = 64;
  static constexpr std::chrono::nanoseconds kRenewalStep = std::chrono::milliseconds(100);

  // A key with its hash, computed once for both the shard and the bucket.
  struct HashedKey {
    std::string_view text;
    size_t hash;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const std::string& key) const { return std::hash<std::string_view>{}(key); }
    size_t operator()(const HashedKey& key) const { return key.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const HashedKey& a, const std::string& b) const { return a.text == b; }
    bool operator()(const std::string& a, const HashedKey& b) const { return a == b.text; }
  };
  struct Entry {
    V value{};
    // Renewed under the shard's read lock, hence atomic.
    mutable std::atomic<int64_t> expires_at{0};
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Entry, KeyHash, KeyEqual> entries;
  };

  // The high bits pick the shard; the map uses the low ones for its buckets.
  const Shard& ShardOf(size_t hash) const { return shards_[(hash >> 48) % kShards]; }
  Shard& ShardOf(size_t hash) { return shards_[(hash >> 48) % kShards]; }

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  }

  std::shared_ptr<store::cron::Clock> clock_;
  std::array<Shard, kShards> shards_;
};

}  // namespace computed::cache
