/*
 * Narrows the generic record cache to departments. The constructor fixes the metrics name, the
 * platform table and the Redis hash; after that Get and Purge go straight to records_, and
 * GetByList is built on Get.
 */
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/record_cache.h"
#include "entity/user.h"

namespace computed::cache {

// The departments of a project: Redis hash "<project>:dept", platform
// table "dept".
class DepartmentCache {
 public:
  DepartmentCache(std::shared_ptr<store::redis::Client> cli,
                  std::shared_ptr<acquire::DataAquisitionClient> data_client,
                  std::shared_ptr<store::cron::Clock> clock,
                  std::chrono::nanoseconds not_found_lifetime = kNotFoundLifetime)
      : records_(metrics::CacheName::kDepartment, RecordLayout<entity::DeptSchema>("dept", kDepartmentHash),
                 std::move(cli), std::move(data_client), std::move(clock), not_found_lifetime) {}

  // The record is shared and const, so a caller that wants to alter it must make its own copy.
  util::Result<std::shared_ptr<const entity::DeptSchema>> Get(const util::Context& ctx, std::string_view project,
                                                              std::string_view id) {
    return records_.Get(ctx, {project, id});
  }
  // The departments of `ids`, in their order; the first failure fails all.
  util::Result<std::vector<std::shared_ptr<const entity::DeptSchema>>> GetByList(const util::Context& ctx,
                                                                                std::string_view project,
                                                                                const std::vector<std::string>& ids);

  // Returns how many entries were removed, which Caches::Purge adds to its total.
  size_t Purge() { return records_.Purge(); }

 private:
  // The only state of the class.
  RecordCache<entity::DeptSchema> records_;
};

}  // namespace computed::cache
