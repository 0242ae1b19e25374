#include "cache/settings_cache.h"

#include "cache/redis_keys.h"
#include "cache/update.h"
#include "json/fields.h"
#include "json/reader.h"
#include "json/value.h"
#include "store/redis/reply.h"
#include "util/format.h"

namespace computed::cache {

// An absent or empty hash is no copy.
util::Result<std::optional<SettingsLayout::Stored>> SettingsLayout::Read(const util::Context& ctx,
                                                                         store::redis::Client& redis,
                                                                         const KeyParts<kKeyParts>& parts) const {
  auto fields = redis.HGetAll(ctx, RecordHashKey(parts[0], kSettingsHash));
  if (!fields && !store::redis::IsNil(fields.error())) {
    return util::Wrapf(fields.error(), "查询内存数据库错误,%s", fields.error());
  }
  if (!fields || fields->empty()) return std::optional<Stored>();
  return std::optional<Stored>(std::move(*fields));
}

// Every field must hold a settings record; the answer is field "setting",
// the only one ever written, or else the first.
util::Result<std::shared_ptr<const SettingsLayout::Entry>> SettingsLayout::FromStored(Stored fields) const {
  std::optional<entity::SettingSchema> answer;
  for (const auto& [field, text] : fields) {
    entity::SettingSchema settings;
    if (auto decoded = json::Unmarshal(text, settings); !decoded) return decoded.error();
    if (!answer || field == kSettingsField) answer = std::move(settings);
  }
  return std::make_shared<const entity::SettingSchema>(std::move(*answer));
}

// The whole settings record as the platform keeps it, not a projection of
// the few keys read here: it is written back for every other service.
util::Result<SettingsLayout::Fetched> SettingsLayout::Fetch(const util::Context& ctx,
                                                            acquire::DataAquisitionClient& platform,
                                                            const KeyParts<kKeyParts>& parts) const {
  Fetched fetched;
  auto queried =
      platform.Query(ctx, "setting", parts[0], json::Value(json::Object{}), api::Target::Raw(&fetched.text));
  if (!queried) return queried.error();
  auto answer = json::Parse(fetched.text);
  if (!answer) return answer.error();
  if (auto decoded = json::Decode(*answer, fetched.settings); !decoded) return decoded.error();
  fetched.is_record = answer->is_object();
  return fetched;
}

// A project without settings answers null: nothing to share.
util::Status SettingsLayout::WriteBack(const util::Context& ctx, store::redis::Client& redis,
                                       const KeyParts<kKeyParts>& parts, const Fetched& fetched) const {
  if (!fetched.is_record) return util::Ok();
  return Update(ctx, redis, parts[0], kSettingsHash, kSettingsField, fetched.text);
}

util::Result<std::shared_ptr<const SettingsLayout::Entry>> SettingsLayout::FromFetched(Fetched fetched) const {
  return std::make_shared<const entity::SettingSchema>(std::move(fetched.settings));
}

SettingsCache::SettingsCache(std::shared_ptr<store::redis::Client> cli,
                             std::shared_ptr<acquire::DataAquisitionClient> data_client,
                             std::shared_ptr<store::cron::Clock> clock, std::chrono::nanoseconds not_found_lifetime)
    : records_(metrics::CacheName::kSettings, SettingsLayout{}, std::move(cli), std::move(data_client),
               std::move(clock), not_found_lifetime) {}

}  // namespace computed::cache
