#include "cache/project_stores.h"

#include <functional>
#include <mutex>

namespace computed::cache {

void TagValCache::Store(std::string_view project, std::string_view key, double value) {
  const size_t hash = std::hash<std::string_view>{}(key);
  Shard& shard = projects_.FindOrCreate(project)[detail::ShardOf(hash)];
  std::unique_lock lock(shard.mutex);
  shard.values.Store(key, hash, value);
}

std::optional<double> TagValCache::Load(std::string_view project, std::string_view key) const {
  const ProjectValues* values = projects_.Find(project);
  if (values == nullptr) return std::nullopt;
  const size_t hash = std::hash<std::string_view>{}(key);
  const Shard& shard = (*values)[detail::ShardOf(hash)];
  std::shared_lock lock(shard.mutex);
  return shard.values.Find(key, hash);
}

void TagCache::Store(std::string_view project, std::string_view key, entity::TagEx value) {
  StoreShared(project, key, {std::make_shared<const entity::Tag>(std::move(value.Data)), value.ExpireAt});
}

void TagCache::StoreShared(std::string_view project, std::string_view key, SharedTagEx value) {
  Shard& shard = projects_.FindOrCreate(project)[detail::ShardOf(std::hash<std::string_view>{}(key))];
  std::unique_lock lock(shard.mutex);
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
  return entity::TagEx{*stored->Data, stored->ExpireAt};
}

std::optional<SharedTagEx> TagCache::LoadShared(std::string_view project, std::string_view key) const {
  const ProjectTags* tags = projects_.Find(project);
  if (tags == nullptr) return std::nullopt;
  const Shard& shard = (*tags)[detail::ShardOf(std::hash<std::string_view>{}(key))];
  std::shared_lock lock(shard.mutex);
  auto it = shard.tags.find(key);
  if (it == shard.tags.end()) return std::nullopt;
  return it->second;
}

}  // namespace computed::cache
