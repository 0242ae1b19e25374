#include "cache/model_cache.h"

#include "cache/key.h"
#include "cache/lookup_count.h"
#include "cache/update.h"

namespace computed::cache {

ModelCache::ModelCache(std::shared_ptr<store::redis::Client> cli,
                       std::shared_ptr<acquire::DataAquisitionClient> data_client,
                       std::shared_ptr<store::cron::Clock> clock)
    : cli_(std::move(cli)), data_client_(std::move(data_client)), cache_(std::move(clock)) {}

util::Result<std::shared_ptr<const CachedRecord<ModelCache::Model>>> ModelCache::Load(const util::Context& ctx,
                                                                                      std::string_view project,
                                                                                      std::string_view id) {
  LookupCount count(metrics::CacheName::kModel);
  const Key key({project, id}, ':');
  if (auto hit = cache_.Get(key)) {
    count.AnsweredBy(metrics::CacheTier::kMemory);
    return *hit;
  }

  auto stored = ReadField(ctx, *cli_, std::string(Key({project, "table"}, ':')), std::string(id));
  if (!stored) return stored.error();
  std::string text;
  // Another service may have stored "null" for a model it could not read.
  const bool from_platform = !*stored || **stored == "null";
  if (from_platform) {
    auto fetched = data_client_->Get(ctx, "table", project, id, {});
    if (!fetched) return util::Wrapf(fetched.error(), "查询接口错误,%s", fetched.error());
    if (auto updated = Update(ctx, *cli_, project, "table", id, *fetched); !updated) {
      return util::Wrapf(updated.error(), "更新内存数据库错误,%s", updated.error());
    }
    text = std::move(*fetched);
  } else {
    text = std::move(**stored);
  }

  auto entry = std::make_shared<CachedRecord<Model>>();
  if (auto decoded = json::Unmarshal(text, entry->Data); !decoded) {
    return util::Wrapf(decoded.error(), "解序列化工作表详情错误,%s", decoded.error());
  }
  entry->Bs = std::move(text);
  cache_.Set(key, entry, kRecordLifetime);
  count.AnsweredBy(from_platform ? metrics::CacheTier::kPlatform : metrics::CacheTier::kRedis);
  return std::shared_ptr<const CachedRecord<Model>>(std::move(entry));
}

}  // namespace computed::cache
