#pragma once

// The device records, in three tiers: memory (60 s from storing), the shared
// Redis hash "<project>:<model id>" (field: the device id as text), the
// platform, whose answer is written back into that hash as it came.

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acquire/data_aquisition_client.h"
#include "cache/cached_record.h"
#include "cache/tiered_cache.h"
#include "entity/device.h"
#include "json/value.h"
#include "store/redis/client.h"
#include "util/context.h"

namespace computed::cache {

struct DeviceLayout {
  using Entry = CachedRecord<entity::TableFunctionDataSchemaStruct>;
  using Stored = std::string;
  using Fetched = std::string;
  static constexpr size_t kKeyParts = 3;  // project, model id, device id

  util::Result<std::optional<Stored>> Read(const util::Context& ctx, store::redis::Client& redis,
                                           const KeyParts<kKeyParts>& parts) const;
  util::Result<std::shared_ptr<const Entry>> FromStored(Stored text) const;
  util::Result<Fetched> Fetch(const util::Context& ctx, acquire::DataAquisitionClient& platform,
                              const KeyParts<kKeyParts>& parts) const;
  util::Status WriteBack(const util::Context& ctx, store::redis::Client& redis, const KeyParts<kKeyParts>& parts,
                         const Fetched& text) const;
  util::Result<std::shared_ptr<const Entry>> FromFetched(Fetched text) const { return FromStored(std::move(text)); }
};

class DeviceCache {
 public:
  using Device = entity::TableFunctionDataSchemaStruct;

  DeviceCache(std::shared_ptr<store::redis::Client> cli, std::shared_ptr<acquire::DataAquisitionClient> data_client,
              std::shared_ptr<store::cron::Clock> clock,
              std::chrono::nanoseconds not_found_lifetime = kNotFoundLifetime);

  // The device `id` of model `table_name`: the shared cached record when T is
  // the full record, else T (json::Value for the record as a map) read from
  // its text.
  template <class T = Device>
  util::Result<std::shared_ptr<const T>> Get(const util::Context& ctx, std::string_view project,
                                             std::string_view table_name, std::string_view id) {
    auto entry = records_.Get(ctx, {project, table_name, id});
    if (!entry) return entry.error();
    return InShape<T>(*entry);
  }
  // The same for a device id of any kind, made text as message fields are.
  template <class T = Device, std::same_as<json::Value> Id>
  util::Result<std::shared_ptr<const T>> Get(const util::Context& ctx, std::string_view project,
                                             std::string_view table_name, const Id& id_raw) {
    return Get<T>(ctx, project, table_name, std::string_view(IdText(id_raw)));
  }

  size_t Purge() { return records_.Purge(); }

 private:
  static std::string IdText(const json::Value& id_raw);

  TieredCache<DeviceLayout> records_;
};

}  // namespace computed::cache
