#pragma once

// The process-wide caches and stores, made once at start-up and handed to
// their users.

#include <memory>
#include <string>
#include <vector>

#include "acquire/data_aquisition_client.h"
#include "cache/cache_record_source.h"
#include "cache/department_cache.h"
#include "cache/device_cache.h"
#include "cache/model_cache.h"
#include "cache/not_found.h"
#include "cache/project_stores.h"
#include "cache/settings_cache.h"
#include "cache/system_variable_cache.h"
#include "cache/tag_definition_cache.h"
#include "cache/user_cache.h"
#include "store/cron/cron.h"
#include "store/redis/client.h"

namespace computed::cache {

struct Caches {
  std::shared_ptr<ModelCache> models;
  std::shared_ptr<DeviceCache> devices;
  std::shared_ptr<TagDefinitionCache> tag_definitions;  // tag definitions: memory, Redis, platform
  std::shared_ptr<DepartmentCache> departments;
  std::shared_ptr<UserCache> users;
  std::shared_ptr<SettingsCache> settings;
  std::shared_ptr<SystemVariableCache> system_variables;
  std::shared_ptr<CacheRecordSource> records;  // for the template language
  std::shared_ptr<TagValCache> tag_values;     // `TagValCache`
  std::shared_ptr<TagCache> tags;              // `TagCache`: resolved tags reused per project

  // Removes the expired entries of every cache; how many.
  size_t Purge() const;
  // Drops the latest values and tag definitions of every project not in
  // `projects`, the full list of the platform's projects.
  void RetainProjects(const std::vector<std::string>& projects) const;
};

// The caches over the shared Redis and the platform, their lifetimes on
// `clock` (the coarse monotonic clock when none is given); not-found answers
// are remembered for `not_found_lifetime` (zero: not at all).
Caches NewCaches(std::shared_ptr<store::redis::Client> cli, std::shared_ptr<acquire::DataAquisitionClient> data_client,
                 std::shared_ptr<store::cron::Clock> clock = nullptr,
                 std::chrono::nanoseconds not_found_lifetime = kNotFoundLifetime);

// Purges `caches` every kPurgeInterval on the service's scheduler.
util::Result<store::cron::EntryID> SchedulePurge(store::cron::Cron& cron, const Caches& caches);

}  // namespace computed::cache
