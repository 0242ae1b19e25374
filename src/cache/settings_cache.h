#pragma once

// A project's settings: memory (60 s from storing), the shared Redis hash
// "<project>:setting", the platform's settings service, whose answer is
// written back into field "setting" of that hash as it came: the record
// read here keeps only the warning part, and the other services of the
// platform read the whole settings from that hash.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "acquire/data_aquisition_client.h"
#include "cache/ttl_cache.h"
#include "entity/warning.h"
#include "store/redis/client.h"
#include "util/context.h"

namespace computed::cache {

class SettingsCache {
 public:
  SettingsCache(std::shared_ptr<store::redis::Client> cli, std::shared_ptr<acquire::DataAquisitionClient> data_client,
                std::shared_ptr<store::cron::Clock> clock);

  util::Result<std::shared_ptr<const entity::SettingSchema>> Get(const util::Context& ctx, std::string_view project);

  size_t Purge() { return cache_.Purge(); }

 private:
  util::Result<entity::SettingSchema> FromRedis(const std::map<std::string, std::string>& fields);
  util::Result<entity::SettingSchema> FromPlatform(const util::Context& ctx, std::string_view project);

  std::shared_ptr<store::redis::Client> cli_;
  std::shared_ptr<acquire::DataAquisitionClient> data_client_;
  TtlCache<std::shared_ptr<const entity::SettingSchema>> cache_;
};

}  // namespace computed::cache
