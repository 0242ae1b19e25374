#pragma once

// The definition of one tag of one device: the model's tag merged with the
// device's override, kept in memory for 60 s from its resolution, however
// often it is used. A tag that the records do not define, or whose device
// does not exist, is remembered as not found (not_found.h).

#include <concepts>
#include <memory>
#include <string>
#include <string_view>

#include "cache/device_cache.h"
#include "cache/model_cache.h"
#include "cache/not_found.h"
#include "cache/ttl_cache.h"
#include "entity/tag.h"
#include "json/value.h"
#include "util/context.h"

namespace computed::cache {

class TagDefinitionCache {
 public:
  TagDefinitionCache(std::shared_ptr<ModelCache> models, std::shared_ptr<DeviceCache> devices,
                     std::shared_ptr<store::cron::Clock> clock,
                     std::chrono::nanoseconds not_found_lifetime = kNotFoundLifetime);

  // The tag `tag_id` of device `data_id` (any kind, made text) of model
  // `table_name`: a shared read-only definition.
  template <std::same_as<json::Value> Id>
  util::Result<std::shared_ptr<const entity::Tag>> FindLocalCache(const util::Context& ctx, std::string_view project,
                                                                  std::string_view table_name, const Id& data_id,
                                                                  std::string_view tag_id) {
    return FindLocalCache(ctx, project, table_name, std::string_view(IdText(data_id)), tag_id);
  }
  util::Result<std::shared_ptr<const entity::Tag>> FindLocalCache(const util::Context& ctx, std::string_view project,
                                                                  std::string_view table_name,
                                                                  std::string_view data_id, std::string_view tag_id);

  size_t Purge() { return cache_.Purge() + not_found_.Purge(); }

 private:
  static std::string IdText(const json::Value& data_id);
  util::Result<std::shared_ptr<const entity::Tag>> Resolve(const util::Context& ctx, std::string_view project,
                                                           std::string_view table_name, std::string_view data_id,
                                                           std::string_view tag_id);

  std::shared_ptr<ModelCache> models_;
  std::shared_ptr<DeviceCache> devices_;
  TtlCache<std::shared_ptr<const entity::Tag>> cache_;
  NotFoundMemory not_found_;
};

}  // namespace computed::cache
