#pragma once

// The model records, in three tiers: memory (60 s from storing), the shared
// Redis hash "<project>:table" (field: the model id), the platform, whose
// answer is written back into that hash as it came.

#include <memory>
#include <string_view>

#include "acquire/data_aquisition_client.h"
#include "cache/cached_record.h"
#include "cache/ttl_cache.h"
#include "entity/model.h"
#include "store/redis/client.h"
#include "util/context.h"

namespace computed::cache {

class ModelCache {
 public:
  using Model = entity::TableFunctionSchemaStruct;

  ModelCache(std::shared_ptr<store::redis::Client> cli, std::shared_ptr<acquire::DataAquisitionClient> data_client,
             std::shared_ptr<store::cron::Clock> clock);

  // The model `id` of `project`: the shared cached record when T is the full
  // record, else T (entity::TableSchema, json::Value) read from its text.
  template <class T = Model>
  util::Result<std::shared_ptr<const T>> Get(const util::Context& ctx, std::string_view project, std::string_view id) {
    auto entry = Load(ctx, project, id);
    if (!entry) return entry.error();
    return InShape<T>(*entry);
  }

  size_t Purge() { return cache_.Purge(); }

 private:
  util::Result<std::shared_ptr<const CachedRecord<Model>>> Load(const util::Context& ctx, std::string_view project,
                                                                std::string_view id);

  std::shared_ptr<store::redis::Client> cli_;
  std::shared_ptr<acquire::DataAquisitionClient> data_client_;
  TtlCache<std::shared_ptr<const CachedRecord<Model>>> cache_;
};

}  // namespace computed::cache
