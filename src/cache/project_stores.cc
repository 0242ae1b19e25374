#include "cache/project_stores.h"

#include <functional>
#include <mutex>

namespace computed::cache {

bool TagValCache::Store(std::string_view project, std::string_view key, const json::Value& value) {
  FlatValueMap::Value kept;
  if (value.is_number()) {
    kept = value.as_double();
  } else if (value.is_bool()) {
    kept = value.as_bool();
  } else if (value.is_string()) {
    kept = std::string_view(value.as_string());
  } else {
    return false;
  }
  const size_t hash = std::hash<std::string_view>{}(key);
  projects_.Write(project, [&](ProjectValues& values) {
    Shard& shard = values[detail::ShardOf(hash)];
    std::unique_lock lock(shard.mutex);
    shard.values.Store(key, hash, kept);
  });
  return true;
}

template <class T, class Convert>
std::optional<T> TagValCache::FindAs(std::string_view project, std::string_view key, Convert convert) const {
  const size_t hash = std::hash<std::string_view>{}(key);
  return projects_.Read(project, [&](const ProjectValues& values) -> std::optional<T> {
    const Shard& shard = values[detail::ShardOf(hash)];
    std::shared_lock lock(shard.mutex);
    auto found = shard.values.Find(key, hash);
    if (!found) return std::nullopt;
    return convert(*found);
  });
}

std::optional<json::Value> TagValCache::Load(std::string_view project, std::string_view key) const {
  return FindAs<json::Value>(project, key, [](const FlatValueMap::Value& found) {
    return std::visit([](auto kept) { return json::Value(kept); }, found);
  });
}

std::optional<double> TagValCache::LoadNumber(std::string_view project, std::string_view key) const {
  return FindAs<double>(project, key, [](const FlatValueMap::Value& found) -> std::optional<double> {
    if (const double* number = std::get_if<double>(&found)) return *number;
    return std::nullopt;
  });
}

size_t TagValCache::Size(std::string_view project) const {
  return projects_.Read(project, [](const ProjectValues& values) {
    size_t size = 0;
    for (const Shard& shard : values) {
      std::shared_lock lock(shard.mutex);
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
  const size_t hash = std::hash<std::string_view>{}(key);
  projects_.Write(project, [&](ProjectTags& tags) {
    Shard& shard = tags[detail::ShardOf(hash)];
    std::unique_lock lock(shard.mutex);
    auto it = shard.tags.find(key);
    if (it == shard.tags.end()) {
      shard.tags.emplace(std::string(key), std::move(value));
    } else {
      it->second = std::move(value);
    }
  });
}

std::optional<entity::TagEx> TagCache::Load(std::string_view project, std::string_view key) const {
  std::optional<SharedTagEx> stored = LoadShared(project, key);
  if (!stored) return std::nullopt;
  return entity::TagEx{*stored->Data, stored->ExpireAt};
}

std::optional<SharedTagEx> TagCache::LoadShared(std::string_view project, std::string_view key) const {
  const size_t hash = std::hash<std::string_view>{}(key);
  return projects_.Read(project, [&](const ProjectTags& tags) -> std::optional<SharedTagEx> {
    const Shard& shard = tags[detail::ShardOf(hash)];
    std::shared_lock lock(shard.mutex);
    auto it = shard.tags.find(key);
    if (it == shard.tags.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace computed::cache
