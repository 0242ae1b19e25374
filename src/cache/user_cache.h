#pragma once

#include <memory>
#include <string_view>

#include "cache/record_cache.h"
#include "entity/user.h"

namespace computed::cache {

// The users of a project: Redis hash "<project>:user", platform table
// "user". A user fetched from the platform is written with the write-once
// rule of Set.
class UserCache {
 public:
  UserCache(std::shared_ptr<store::redis::Client> cli, std::shared_ptr<acquire::DataAquisitionClient> data_client,
            std::shared_ptr<store::cron::Clock> clock, std::chrono::nanoseconds not_found_lifetime = kNotFoundLifetime);

  util::Result<std::shared_ptr<const entity::UserSchema>> Get(const util::Context& ctx, std::string_view project,
                                                              std::string_view id) {
    return records_.Get(ctx, {project, id});
  }

  // Writes `user` into hash "<project>:<table_name>" and into the hash of
  // each of its departments and roles ("<project>:<id>:dept", …:role), each
  // only when its lock field (in the same key followed by ":lock") was not
  // set yet: the first writer of a user wins until the platform clears the
  // locks.
  util::Status Set(const util::Context& ctx, std::string_view project, std::string_view table_name,
                   const entity::UserSchema& user, std::string_view id);

  size_t Purge() { return records_.Purge(); }

 private:
  // Set with the record's JSON text as given.
  util::Status SetText(const util::Context& ctx, std::string_view project, std::string_view table_name,
                       const entity::UserSchema& user, std::string_view id, std::string_view text);

  std::shared_ptr<store::redis::Client> cli_;
  RecordCache<entity::UserSchema> records_;
};

}  // namespace computed::cache
