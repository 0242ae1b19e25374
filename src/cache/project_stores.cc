/*
 * Stores and finds the latest tag values and the tag definitions of each project. A call by
 * project name reaches the project's map through PerProject, while a held Project goes straight to
 * its map; both end in the same static functions, StoreIn and FindIn or LoadFrom. Those hash the
 * key, choose a shard from the hash and work under that shard's mutex. A load takes its result out
 * under the mutex as a copy or a shared pointer, so it stays valid after later stores.
 */
#include "cache/project_stores.h"

#include <functional>
#include <mutex>

namespace computed::cache {

bool TagValCache::Store(std::string_view project, std::string_view key, const json::Value& value) {
  // Checked before Write, which would otherwise create a map for a project whose first value is
  // refused.
  if (!value.is_number() && !value.is_bool() && !value.is_string()) return false;
  projects_.Write(project, [&](ProjectValues& values) { StoreIn(values, key, value); });
  return true;
}

// Takes no lock of the project table. If the project has been dropped meanwhile, the value lands
// in the held map, which a load by project name no longer reaches.
bool TagValCache::Project::Store(std::string_view key, const json::Value& value) {
  return StoreIn(*values_, key, value);
}

std::optional<double> TagValCache::Project::LoadNumber(std::string_view key) const {
  return FindIn<double>(*values_, key, [](const FlatValueMap::Value& found) -> std::optional<double> {
    if (const double* number = std::get_if<double>(&found)) return *number;
    return std::nullopt;
  });
}

bool TagValCache::StoreIn(ProjectValues& values, std::string_view key, const json::Value& value) {
  FlatValueMap::Value kept;
  if (value.is_number()) {
    kept = value.as_double();
  } else if (value.is_bool()) {
    kept = value.as_bool();
  } else if (value.is_string()) {
    // Borrows the text of `value`, which outlives the Store call below.
    kept = std::string_view(value.as_string());
  } else {
    return false;
  }
  // Hashed once for two uses: the top byte picks the shard, and the whole hash goes to the shard's
  // map. Top bytes 0x03 and 0x83 (131 % 128 = 3) both give shard 3.
  const size_t hash = std::hash<std::string_view>{}(key);
  Shard& shard = values[detail::ShardOf(hash)];
  std::lock_guard lock(shard.mutex);
  shard.values.Store(key, hash, kept);
  return true;
}

template <class T, class Convert>
std::optional<T> TagValCache::FindIn(const ProjectValues& values, std::string_view key, Convert convert) {
  const size_t hash = std::hash<std::string_view>{}(key);
  const Shard& shard = values[detail::ShardOf(hash)];
  std::lock_guard lock(shard.mutex);
  auto found = shard.values.Find(key, hash);
  if (!found) return std::nullopt;
  return convert(*found);
}

template <class T, class Convert>
std::optional<T> TagValCache::FindAs(std::string_view project, std::string_view key, Convert convert) const {
  return projects_.Read(project, [&](const ProjectValues& values) { return FindIn<T>(values, key, convert); });
}

std::optional<json::Value> TagValCache::Load(std::string_view project, std::string_view key) const {
  return FindAs<json::Value>(project, key, [](const FlatValueMap::Value& found) {
    // A text is a view into the shard's map, so the json::Value has to be built here, while FindIn
    // still holds the lock.
    return std::visit([](auto kept) { return json::Value(kept); }, found);
  });
}

std::optional<double> TagValCache::LoadNumber(std::string_view project, std::string_view key) const {
  return FindAs<double>(project, key, [](const FlatValueMap::Value& found) -> std::optional<double> {
    if (const double* number = std::get_if<double>(&found)) return *number;
    return std::nullopt;
  });
}

// Locks one shard at a time, so with stores running the sum is not a snapshot of a single moment.
size_t TagValCache::Size(std::string_view project) const {
  return projects_.Read(project, [](const ProjectValues& values) {
    size_t size = 0;
    for (const Shard& shard : values) {
      std::lock_guard lock(shard.mutex);
      size += shard.values.size();
    }
    return size;
  });
}

bool SameLatestValue(const json::Value& latest, const json::Value& received) {
  if (latest.is_number() && received.is_number()) return latest.as_double() == received.as_double();
  if (latest.is_bool() && received.is_bool()) return latest.as_bool() == received.as_bool();
  if (latest.is_string() && received.is_string()) return latest.as_string() == received.as_string();
  return false;
}

void TagCache::Store(std::string_view project, std::string_view key, entity::TagEx value) {
  StoreShared(project, key, {std::make_shared<const entity::Tag>(std::move(value.Data)), value.ExpireAt});
}

void TagCache::StoreShared(std::string_view project, std::string_view key, SharedTagEx value) {
  projects_.Write(project, [&](ProjectTags& tags) { StoreIn(tags, key, std::move(value)); });
}

void TagCache::Project::StoreShared(std::string_view key, SharedTagEx value) { StoreIn(*tags_, key, std::move(value)); }

std::optional<SharedTagEx> TagCache::Project::LoadShared(std::string_view key) const { return LoadFrom(*tags_, key); }

// Looks the key up as a view first, so that renewing an existing entry builds no key string.
// Replacing an entry gives up the store's reference to the old definition; callers that loaded it
// keep theirs.
void TagCache::StoreIn(ProjectTags& tags, std::string_view key, SharedTagEx value) {
  const size_t hash = std::hash<std::string_view>{}(key);
  Shard& shard = tags[detail::ShardOf(hash)];
  std::lock_guard lock(shard.mutex);
  auto it = shard.tags.find(key);
  if (it == shard.tags.end()) {
    shard.tags.emplace(std::string(key), std::move(value));
  } else {
    it->second = std::move(value);
  }
}

std::optional<entity::TagEx> TagCache::Load(std::string_view project, std::string_view key) const {
  std::optional<SharedTagEx> stored = LoadShared(project, key);
  if (!stored) return std::nullopt;
  // The deep copy is made after the shard's lock is released, from the shared pointer held in
  // `stored`. It dereferences Data, so entries stored through StoreShared must not carry a null
  // one.
  return entity::TagEx{*stored->Data, stored->ExpireAt};
}

std::optional<SharedTagEx> TagCache::LoadShared(std::string_view project, std::string_view key) const {
  return projects_.Read(project, [&](const ProjectTags& tags) { return LoadFrom(tags, key); });
}

std::optional<SharedTagEx> TagCache::LoadFrom(const ProjectTags& tags, std::string_view key) {
  const size_t hash = std::hash<std::string_view>{}(key);
  const Shard& shard = tags[detail::ShardOf(hash)];
  std::lock_guard lock(shard.mutex);
  auto it = shard.tags.find(key);
  if (it == shard.tags.end()) return std::nullopt;
  return it->second;
}

}  // namespace computed::cache
