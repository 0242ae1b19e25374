#pragma once

// The two per-project stores the handler keeps between messages:
// `TagValCache`, the latest value of every received tag (key: model id,
// device id and tag id joined by "|"), and `TagCache`, the resolved tag
// definitions (key: the same joined by "/"). Both are safe for concurrent
// use; the last store of a key wins; neither is ever pruned.

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cache/flat_float_map.h"
#include "cache/per_project.h"
#include "entity/tag_ex.h"

namespace computed::cache {

namespace detail {
inline constexpr size_t kProjectShards = 16;
inline size_t ShardOf(size_t hash) { return (hash >> 56) % kProjectShards; }
}  // namespace detail

class TagValCache {
 public:
  void Store(std::string_view project, std::string_view key, double value);
  std::optional<double> Load(std::string_view project, std::string_view key) const;

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    FlatFloatMap values;
  };
  using ProjectValues = std::array<Shard, detail::kProjectShards>;
  PerProject<ProjectValues> projects_;
};

// A stored definition as the handler reuses it: the definition itself,
// shared read-only with the record it came from, and its expiry.
struct SharedTagEx {
  std::shared_ptr<const entity::Tag> Data;
  int64_t ExpireAt = 0;  // seconds on the monotonic clock
};

// Entries hold their tag by shared pointer: the handler renews every
// device's tags every 100 seconds, and a deep copy per renewal (a few KiB for
// each tag of each device) kept the allocator busy and fragmented its heap.
class TagCache {
 public:
  // Stores a copy of `value`.
  void Store(std::string_view project, std::string_view key, entity::TagEx value);
  // Stores the definition itself, not a copy (the handler's hot path).
  void StoreShared(std::string_view project, std::string_view key, SharedTagEx value);
  // A copy of the stored entry: changing it leaves the store as it is.
  std::optional<entity::TagEx> Load(std::string_view project, std::string_view key) const;
  // The stored entry, its definition shared read-only; nothing when absent.
  std::optional<SharedTagEx> LoadShared(std::string_view project, std::string_view key) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, SharedTagEx, Hash, std::equal_to<>> tags;
  };
  using ProjectTags = std::array<Shard, detail::kProjectShards>;
  PerProject<ProjectTags> projects_;
};

// The handler's names for the four operations.
inline void StoreWithProjectInterface(std::string_view project_name, std::string_view key, double val,
                                      TagValCache& data) {
  data.Store(project_name, key, val);
}
inline std::optional<double> LoadWithProjectInterface(std::string_view project_name, std::string_view key,
                                                      const TagValCache& data) {
  return data.Load(project_name, key);
}
inline void StoreTagWithProject(std::string_view project_name, std::string_view key, TagCache& data,
                                entity::TagEx val) {
  data.Store(project_name, key, std::move(val));
}
inline std::optional<entity::TagEx> LoadTagWithProject(std::string_view project_name, std::string_view key,
                                                       const TagCache& data) {
  return data.Load(project_name, key);
}

}  // namespace computed::cache
