/*
 * Builds the set of caches in dependency order and looks after what they hold. There are two
 * separate clean-ups: Purge goes through the seven caches that were given a clock and a not-found
 * lifetime, while RetainProjects trims the two per-project stores, which take neither.
 * SchedulePurge puts only the first of them on the scheduler.
 */
#include "cache/caches.h"

#include <string>

#include "cache/coarse_clock.h"

namespace computed::cache {

size_t Caches::Purge() const {
  // records is left out because it only reads through caches already in this sum.
  return models->Purge() + devices->Purge() + tag_definitions->Purge() + departments->Purge() + users->Purge() +
         settings->Purge() + system_variables->Purge();
}

void Caches::RetainProjects(const std::vector<std::string>& projects) const {
  if (tag_values) tag_values->DropProjectsExcept(projects);
  if (tags) tags->DropProjectsExcept(projects);
}

Caches NewCaches(std::shared_ptr<store::redis::Client> cli, std::shared_ptr<acquire::DataAquisitionClient> data_client,
                 std::shared_ptr<store::cron::Clock> clock, std::chrono::nanoseconds not_found_lifetime) {
  if (!clock) clock = std::make_shared<CoarseClock>();
  const auto missing = not_found_lifetime;
  Caches caches;
  caches.models = std::make_shared<ModelCache>(cli, data_client, clock, missing);
  caches.devices = std::make_shared<DeviceCache>(cli, data_client, clock, missing);
  // Built on the model and device caches instead of the clients, so both must exist by now.
  caches.tag_definitions = std::make_shared<TagDefinitionCache>(caches.models, caches.devices, clock, missing);
  caches.departments = std::make_shared<DepartmentCache>(cli, data_client, clock, missing);
  caches.users = std::make_shared<UserCache>(cli, data_client, clock, missing);
  caches.settings = std::make_shared<SettingsCache>(cli, data_client, clock, missing);
  caches.system_variables = std::make_shared<SystemVariableCache>(cli, data_client, clock, missing);
  caches.records = std::make_shared<CacheRecordSource>(caches.models, caches.devices, caches.departments,
                                                       caches.users, caches.system_variables);
  caches.tag_values = std::make_shared<TagValCache>();
  caches.tags = std::make_shared<TagCache>();
  return caches;
}

util::Result<store::cron::EntryID> SchedulePurge(store::cron::Cron& cron, const Caches& caches) {
  // The count is written with the suffix "s", so kPurgeInterval must be in seconds: 600 gives
  // "@every 600s".
  const std::string spec = "@every " + std::to_string(kPurgeInterval.count()) + "s";
  // The job captures a copy of the struct, whose shared pointers keep the caches alive as long as
  // the scheduler holds the job.
  return cron.AddFunc(spec, [caches] { caches.Purge(); });
}

}  // namespace computed::cache
