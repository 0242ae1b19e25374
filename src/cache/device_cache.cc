#include "cache/device_cache.h"

#include "cache/key.h"
#include "cache/lookup_count.h"
#include "cache/update.h"
#include "convert/formatx.h"

namespace computed::cache {

DeviceCache::DeviceCache(std::shared_ptr<store::redis::Client> cli,
                         std::shared_ptr<acquire::DataAquisitionClient> data_client,
                         std::shared_ptr<store::cron::Clock> clock)
    : cli_(std::move(cli)), data_client_(std::move(data_client)), cache_(std::move(clock)) {}

std::string DeviceCache::IdText(const json::Value& id_raw) { return convert::InterfaceTypeToString(id_raw); }

util::Result<std::shared_ptr<const CachedRecord<DeviceCache::Device>>> DeviceCache::Load(const util::Context& ctx,
                                                                                         std::string_view project,
                                                                                         std::string_view table_name,
                                                                                         std::string_view id) {
  LookupCount count(metrics::CacheName::kDevice);
  const Key key({project, table_name, id}, ':');
  if (auto hit = cache_.Get(key)) {
    count.AnsweredBy(metrics::CacheTier::kMemory);
    return *hit;
  }

  const std::string hash(Key({project, table_name}, ':'));
  auto stored = ReadField(ctx, *cli_, hash, std::string(id));
  if (!stored) return stored.error();
  std::string text;
  const bool from_platform = !*stored;
  if (from_platform) {
    auto fetched = data_client_->GetData(ctx, project, table_name, id, {});
    if (!fetched) return util::Wrapf(fetched.error(), "查询接口错误,%s", fetched.error());
    auto written = cli_->HMSet(ctx, hash, store::redis::FieldValues{{std::string(id), *fetched}});
    if (!written) {
      util::Error error = util::Wrapf(written.error(), "更新缓存数据错误, %v", written.error());
      return util::Wrapf(error, "更新内存数据库错误,%s", error);
    }
    if (!*written) return util::Errorf("更新内存数据库错误,%s", "保存数据未成功");
    text = std::move(*fetched);
  } else {
    text = std::move(**stored);
  }

  auto entry = std::make_shared<CachedRecord<Device>>();
  if (auto decoded = json::Unmarshal(text, entry->Data); !decoded) {
    return util::Wrapf(decoded.error(), "解序列化工作表记录错误,%s", decoded.error());
  }
  entry->Bs = std::move(text);
  cache_.Set(key, entry, kRecordLifetime);
  count.AnsweredBy(from_platform ? metrics::CacheTier::kPlatform : metrics::CacheTier::kRedis);
  return std::shared_ptr<const CachedRecord<Device>>(std::move(entry));
}

}  // namespace computed::cache
