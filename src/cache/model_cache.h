#pragma once

// The model records, in three tiers: memory (60 s from storing), the shared
// Redis hash "<project>:table" (field: the model id), the platform, whose
// answer is written back into that hash as it came.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acquire/data_aquisition_client.h"
#include "cache/cached_record.h"
#include "cache/tiered_cache.h"
#include "entity/model.h"
#include "store/redis/client.h"
#include "util/context.h"

namespace computed::cache {

struct ModelLayout {
  using Entry = CachedRecord<entity::TableFunctionSchemaStruct>;
  using Stored = std::string;
  using Fetched = std::string;
  static constexpr size_t kKeyParts = 2;  // project, model id

  util::Result<std::optional<Stored>> Read(const util::Context& ctx, store::redis::Client& redis,
                                           const KeyParts<kKeyParts>& parts) const;
  util::Result<std::shared_ptr<const Entry>> FromStored(Stored text) const;
  util::Result<Fetched> Fetch(const util::Context& ctx, acquire::DataAquisitionClient& platform,
                              const KeyParts<kKeyParts>& parts) const;
  util::Status WriteBack(const util::Context& ctx, store::redis::Client& redis, const KeyParts<kKeyParts>& parts,
                         const Fetched& text) const;
  util::Result<std::shared_ptr<const Entry>> FromFetched(Fetched text) const { return FromStored(std::move(text)); }
};

class ModelCache {
 public:
  using Model = entity::TableFunctionSchemaStruct;

  ModelCache(std::shared_ptr<store::redis::Client> cli, std::shared_ptr<acquire::DataAquisitionClient> data_client,
             std::shared_ptr<store::cron::Clock> clock,
             std::chrono::nanoseconds not_found_lifetime = kNotFoundLifetime);

  // The model `id` of `project`: the shared cached record when T is the full
  // record, else T (entity::TableSchema, json::Value) read from its text.
  template <class T = Model>
  util::Result<std::shared_ptr<const T>> Get(const util::Context& ctx, std::string_view project, std::string_view id) {
    auto entry = records_.Get(ctx, {project, id});
    if (!entry) return entry.error();
    return InShape<T>(*entry);
  }

  size_t Purge() { return records_.Purge(); }

 private:
  TieredCache<ModelLayout> records_;
};

}  // namespace computed::cache
