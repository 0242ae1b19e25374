#include "cache/settings_cache.h"

#include "cache/lookup_count.h"
#include "cache/update.h"
#include "json/fields.h"
#include "json/reader.h"
#include "json/value.h"
#include "store/redis/reply.h"
#include "util/format.h"

namespace computed::cache {
namespace {

constexpr std::string_view kField = "setting";

}  // namespace

SettingsCache::SettingsCache(std::shared_ptr<store::redis::Client> cli,
                             std::shared_ptr<acquire::DataAquisitionClient> data_client,
                             std::shared_ptr<store::cron::Clock> clock)
    : cli_(std::move(cli)), data_client_(std::move(data_client)), cache_(std::move(clock)) {}

util::Result<std::shared_ptr<const entity::SettingSchema>> SettingsCache::Get(const util::Context& ctx,
                                                                             std::string_view project) {
  LookupCount count(metrics::CacheName::kSettings);
  if (auto hit = cache_.Get(project)) {
    count.AnsweredBy(metrics::CacheTier::kMemory);
    return *hit;
  }

  auto fields = cli_->HGetAll(ctx, std::string(project) + ":setting");
  if (!fields && !store::redis::IsNil(fields.error())) {
    return util::Wrapf(fields.error(), "查询内存数据库错误,%s", fields.error());
  }
  const bool in_redis = fields && !fields->empty();
  auto settings = in_redis ? FromRedis(*fields) : FromPlatform(ctx, project);
  if (!settings) return settings.error();
  auto shared = std::make_shared<const entity::SettingSchema>(std::move(*settings));
  cache_.Set(project, shared, kRecordLifetime);
  count.AnsweredBy(in_redis ? metrics::CacheTier::kRedis : metrics::CacheTier::kPlatform);
  return std::shared_ptr<const entity::SettingSchema>(std::move(shared));
}

// Every field must hold a settings record; the answer is field "setting",
// the only one ever written, or else the first.
util::Result<entity::SettingSchema> SettingsCache::FromRedis(const std::map<std::string, std::string>& fields) {
  std::optional<entity::SettingSchema> answer;
  for (const auto& [field, text] : fields) {
    entity::SettingSchema settings;
    if (auto decoded = json::Unmarshal(text, settings); !decoded) return decoded.error();
    if (!answer || field == kField) answer = std::move(settings);
  }
  return std::move(*answer);
}

// The whole settings record as the platform keeps it, not a projection of
// the few keys read here: it is written back for every other service.
util::Result<entity::SettingSchema> SettingsCache::FromPlatform(const util::Context& ctx, std::string_view project) {
  std::string text;
  auto queried = data_client_->Query(ctx, "setting", project, json::Value(json::Object{}), api::Target::Raw(&text));
  if (!queried) return util::Wrapf(queried.error(), "查询接口错误,%s", queried.error());
  auto answer = json::Parse(text);
  if (!answer) return util::Wrapf(answer.error(), "查询接口错误,%s", answer.error());
  entity::SettingSchema settings;
  if (auto decoded = json::Decode(*answer, settings); !decoded) {
    return util::Wrapf(decoded.error(), "查询接口错误,%s", decoded.error());
  }
  // A project without settings answers null: nothing to share.
  if (answer->is_object()) {
    if (auto updated = Update(ctx, *cli_, project, kField, kField, text); !updated) {
      return util::Wrapf(updated.error(), "更新内存数据库错误,%s", updated.error());
    }
  }
  return settings;
}

}  // namespace computed::cache
