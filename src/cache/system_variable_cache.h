/*
 * Looks up one system variable of a project by id, trying memory, then the shared Redis hash, then
 * the platform, by binding the generic record cache to this record type.
 */
#pragma once

#include <memory>
#include <string_view>

#include "cache/record_cache.h"
#include "expr/template/record_source.h"

namespace computed::cache {

// The system variables of a project: Redis hash "<project>:system_variable",
// platform table "systemVariable".
class SystemVariableCache {
 public:
  // No write-back function is given to the layout, so a platform answer is stored as it came in
  // the hash field named by the id.
  SystemVariableCache(std::shared_ptr<store::redis::Client> cli,
                      std::shared_ptr<acquire::DataAquisitionClient> data_client,
                      std::shared_ptr<store::cron::Clock> clock,
                      std::chrono::nanoseconds not_found_lifetime = kNotFoundLifetime)
      : records_(metrics::CacheName::kSystemVariable,
                 RecordLayout<expr::tmpl::SystemVariable>("systemVariable", kSystemVariableHash), std::move(cli),
                 std::move(data_client), std::move(clock), not_found_lifetime) {}

  util::Result<std::shared_ptr<const expr::tmpl::SystemVariable>> Get(const util::Context& ctx,
                                                                      std::string_view project, std::string_view id) {
    // The layout unpacks these by position, project first; both are string views, so the compiler
    // would accept them swapped.
    return records_.Get(ctx, {project, id});
  }

  size_t Purge() { return records_.Purge(); }

 private:
  RecordCache<expr::tmpl::SystemVariable> records_;
};

}  // namespace computed::cache
