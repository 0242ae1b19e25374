/*
 * Supplies the device-specific steps of the tiered cache: reading the Redis field, asking the
 * platform, writing its answer back and decoding the text. Redis and the platform deliver the same
 * JSON text, so one decoder serves both. DeviceCache itself only wires these steps to its clients
 * and turns ids into text.
 */
#include "cache/device_cache.h"

#include "cache/redis_keys.h"
#include "cache/update.h"
#include "convert/formatx.h"

namespace computed::cache {

util::Result<std::optional<DeviceLayout::Stored>> DeviceLayout::Read(const util::Context& ctx,
                                                                     store::redis::Client& redis,
                                                                     const KeyParts<kKeyParts>& parts) const {
  const auto [project, model_id, id] = parts;
  return ReadField(ctx, redis, RecordHashKey(project, model_id), std::string(id));
}

// The text is moved into the entry only after it has decoded, so a text that fails leaves no entry
// behind.
util::Result<std::shared_ptr<const DeviceLayout::Entry>> DeviceLayout::FromStored(Stored text) const {
  return DecodeEntry<entity::TableFunctionDataSchemaStruct>(std::move(text), "解序列化工作表记录错误,%s");
}

util::Result<DeviceLayout::Fetched> DeviceLayout::Fetch(const util::Context& ctx,
                                                        acquire::DataAquisitionClient& platform,
                                                        const KeyParts<kKeyParts>& parts) const {
  const auto [project, model_id, id] = parts;
  return platform.GetData(ctx, project, model_id, id, {});
}

// Unlike Update, a write that Redis did not make fails.
util::Status DeviceLayout::WriteBack(const util::Context& ctx, store::redis::Client& redis,
                                     const KeyParts<kKeyParts>& parts, const Fetched& text) const {
  const auto [project, model_id, id] = parts;
  // Sets a single field, leaving the model's other devices in the hash alone: device "d1" of "p1"
  // and "m1" is field "d1" of "p1:m1".
  auto written = redis.HMSet(ctx, RecordHashKey(project, model_id), store::redis::FieldValues{{std::string(id), text}});
  if (!written) return util::Wrapf(written.error(), "更新缓存数据错误, %v", written.error());
  if (!*written) return util::Error("保存数据未成功");
  return util::Ok();
}

DeviceCache::DeviceCache(std::shared_ptr<store::redis::Client> cli,
                         std::shared_ptr<acquire::DataAquisitionClient> data_client,
                         std::shared_ptr<store::cron::Clock> clock, std::chrono::nanoseconds not_found_lifetime)
    : records_(metrics::CacheName::kDevice, DeviceLayout{}, std::move(cli), std::move(data_client), std::move(clock),
               not_found_lifetime) {}

// The result becomes both the Redis field and part of the memory key, so another spelling of the
// same id would miss the stored record.
std::string DeviceCache::IdText(const json::Value& id_raw) { return convert::InterfaceTypeToString(id_raw); }

}  // namespace computed::cache
