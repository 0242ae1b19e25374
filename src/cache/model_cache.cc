/*
 * Supplies the steps by which a model record is looked up: its text is read from the project's
 * Redis hash, or fetched from the platform, written back into that hash and decoded. Both sources
 * share one text form, as FromFetched hands the platform's answer to FromStored. The constructor
 * at the end ties these steps to the clients, the clock and the lifetime of not-found answers.
 */
#include "cache/model_cache.h"

#include "cache/redis_keys.h"
#include "cache/update.h"

namespace computed::cache {

// An error or an absent field is passed on as ReadField gave it; a stored "null" becomes absent,
// so it is not handed to FromStored for decoding.
util::Result<std::optional<ModelLayout::Stored>> ModelLayout::Read(const util::Context& ctx,
                                                                   store::redis::Client& redis,
                                                                   const KeyParts<kKeyParts>& parts) const {
  const auto [project, id] = parts;
  auto stored = ReadField(ctx, redis, RecordHashKey(project, kModelHash), std::string(id));
  // Another service may have stored "null" for a model it could not read.
  if (stored && *stored && **stored == "null") return std::optional<Stored>();
  return stored;
}

util::Result<std::shared_ptr<const ModelLayout::Entry>> ModelLayout::FromStored(Stored text) const {
  return DecodeEntry<entity::TableFunctionSchemaStruct>(std::move(text), "解序列化工作表详情错误,%s");
}

util::Result<ModelLayout::Fetched> ModelLayout::Fetch(const util::Context& ctx,
                                                      acquire::DataAquisitionClient& platform,
                                                      const KeyParts<kKeyParts>& parts) const {
  const auto [project, id] = parts;
  return platform.Get(ctx, "table", project, id, {});
}

util::Status ModelLayout::WriteBack(const util::Context& ctx, store::redis::Client& redis,
                                    const KeyParts<kKeyParts>& parts, const Fetched& text) const {
  // Read joins project and kModelHash with RecordHashKey, while here they go separately; both must
  // lead to the same hash, or Read would not find what was written back.
  const auto [project, id] = parts;
  return Update(ctx, redis, project, kModelHash, id, text);
}

ModelCache::ModelCache(std::shared_ptr<store::redis::Client> cli,
                       std::shared_ptr<acquire::DataAquisitionClient> data_client,
                       std::shared_ptr<store::cron::Clock> clock, std::chrono::nanoseconds not_found_lifetime)
    : records_(metrics::CacheName::kModel, ModelLayout{}, std::move(cli), std::move(data_client), std::move(clock),
               not_found_lifetime) {}

}  // namespace computed::cache
