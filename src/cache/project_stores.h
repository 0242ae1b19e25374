#pragma once

// The two per-project stores the handler keeps between messages:
// `TagValCache`, the latest value of every received tag (key: model id,
// device id and tag id joined by "|"), and `TagCache`, the resolved tag
// definitions (key: the same joined by "/"). Both are safe for concurrent
// use; the last store of a key wins; a project's entries go when the project
// is dropped.

#include <array>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/flat_value_map.h"
#include "cache/per_project.h"
#include "entity/tag_ex.h"
#include "json/value.h"

namespace computed::cache {

namespace detail {
inline constexpr size_t kProjectShards = 128;
inline size_t ShardOf(size_t hash) { return (hash >> 56) % kProjectShards; }
}  // namespace detail

// A latest value is a number (of any numeric kind, kept as a 64-bit float,
// so 1 and 1.0 are alike), a bool or a text.
class TagValCache {
  struct Shard;
  using ProjectValues = std::array<Shard, 128>;

 public:
  // One project's latest values, held for a series of operations (a
  // handler's call), which then need no look-up of the project each.
  class Project {
   public:
    bool Store(std::string_view key, const json::Value& value);
    std::optional<double> LoadNumber(std::string_view key) const;

   private:
    friend class TagValCache;
    explicit Project(std::shared_ptr<ProjectValues> values) : values_(std::move(values)) {}
    std::shared_ptr<ProjectValues> values_;
  };
  // The project's values, made on first use.
  Project Hold(std::string_view project) { return Project(projects_.Hold(project)); }

  // Keeps `value`; false, keeping nothing, for a null, a list or an object.
  bool Store(std::string_view project, std::string_view key, const json::Value& value);
  // The latest value, of any kind.
  std::optional<json::Value> Load(std::string_view project, std::string_view key) const;
  // The latest value when it is a number: computed tags read only numbers.
  std::optional<double> LoadNumber(std::string_view project, std::string_view key) const;
  // How many keys the project has.
  size_t Size(std::string_view project) const;
  // Forgets every project not in `projects`.
  void DropProjectsExcept(const std::vector<std::string>& projects) { projects_.DropExcept(projects); }

 private:
  // A plain mutex: its holds are a probe or two, too short for a shared
  // lock's dearer bookkeeping to pay off (measured under the handlers' load).
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    FlatValueMap values;
  };
  static_assert(std::tuple_size_v<ProjectValues> == detail::kProjectShards);

  static bool StoreIn(ProjectValues& values, std::string_view key, const json::Value& value);
  // convert(stored value) for `key`, made under its shard's lock (a text is
  // viewed in place); nothing when absent or when convert gives nothing.
  template <class T, class Convert>
  static std::optional<T> FindIn(const ProjectValues& values, std::string_view key, Convert convert);
  template <class T, class Convert>
  std::optional<T> FindAs(std::string_view project, std::string_view key, Convert convert) const;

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
  struct Shard;
  using ProjectTags = std::array<Shard, 128>;

 public:
  // One project's definitions, held for a series of operations (a handler's
  // call), which then need no look-up of the project each.
  class Project {
   public:
    void StoreShared(std::string_view key, SharedTagEx value);
    std::optional<SharedTagEx> LoadShared(std::string_view key) const;

   private:
    friend class TagCache;
    explicit Project(std::shared_ptr<ProjectTags> tags) : tags_(std::move(tags)) {}
    std::shared_ptr<ProjectTags> tags_;
  };
  // The project's definitions, made on first use.
  Project Hold(std::string_view project) { return Project(projects_.Hold(project)); }

  // Stores a copy of `value`.
  void Store(std::string_view project, std::string_view key, entity::TagEx value);
  // Stores the definition itself, not a copy (the handler's hot path).
  void StoreShared(std::string_view project, std::string_view key, SharedTagEx value);
  // A copy of the stored entry: changing it leaves the store as it is.
  std::optional<entity::TagEx> Load(std::string_view project, std::string_view key) const;
  // The stored entry, its definition shared read-only; nothing when absent.
  std::optional<SharedTagEx> LoadShared(std::string_view project, std::string_view key) const;
  // Forgets every project not in `projects`.
  void DropProjectsExcept(const std::vector<std::string>& projects) { projects_.DropExcept(projects); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // A plain mutex, as for the latest values.
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, SharedTagEx, Hash, std::equal_to<>> tags;
  };
  static_assert(std::tuple_size_v<ProjectTags> == detail::kProjectShards);

  static void StoreIn(ProjectTags& tags, std::string_view key, SharedTagEx value);
  static std::optional<SharedTagEx> LoadFrom(const ProjectTags& tags, std::string_view key);

  PerProject<ProjectTags> projects_;
};

// Whether a received value equals a latest value: numbers by value, bools
// and texts by content; values of two kinds differ, so a numeric text is not
// the number it spells.
bool SameLatestValue(const json::Value& latest, const json::Value& received);

// The handler's names for the four operations.
inline bool StoreWithProjectInterface(std::string_view project_name, std::string_view key, const json::Value& val,
                                      TagValCache& data) {
  return data.Store(project_name, key, val);
}
inline std::optional<json::Value> LoadWithProjectInterface(std::string_view project_name, std::string_view key,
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
