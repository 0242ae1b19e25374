#pragma once

// A project's settings: memory (60 s from storing), the shared Redis hash
// "<project>:setting", the platform's settings service, whose answer is
// written back into field "setting" of that hash as it came: the record
// read here keeps only the warning part, and the other services of the
// platform read the whole settings from that hash.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acquire/data_aquisition_client.h"
#include "cache/tiered_cache.h"
#include "entity/warning.h"
#include "store/redis/client.h"
#include "util/context.h"

namespace computed::cache {

struct SettingsLayout {
  using Entry = entity::SettingSchema;
  // Every field of the hash.
  using Stored = std::map<std::string, std::string>;
  struct Fetched {
    entity::SettingSchema settings;
    std::string text;
    bool is_record = false;  // not null
  };
  static constexpr size_t kKeyParts = 1;  // project

  util::Result<std::optional<Stored>> Read(const util::Context& ctx, store::redis::Client& redis,
                                           const KeyParts<kKeyParts>& parts) const;
  util::Result<std::shared_ptr<const Entry>> FromStored(Stored fields) const;
  util::Result<Fetched> Fetch(const util::Context& ctx, acquire::DataAquisitionClient& platform,
                              const KeyParts<kKeyParts>& parts) const;
  util::Status WriteBack(const util::Context& ctx, store::redis::Client& redis, const KeyParts<kKeyParts>& parts,
                         const Fetched& fetched) const;
  util::Result<std::shared_ptr<const Entry>> FromFetched(Fetched fetched) const;
};

class SettingsCache {
 public:
  SettingsCache(std::shared_ptr<store::redis::Client> cli, std::shared_ptr<acquire::DataAquisitionClient> data_client,
                std::shared_ptr<store::cron::Clock> clock,
                std::chrono::nanoseconds not_found_lifetime = kNotFoundLifetime);

  util::Result<std::shared_ptr<const entity::SettingSchema>> Get(const util::Context& ctx, std::string_view project) {
    return records_.Get(ctx, {project});
  }

  size_t Purge() { return records_.Purge(); }

 private:
  TieredCache<SettingsLayout> records_;
};

}  // namespace computed::cache
