#include "cache/tag_definition_cache.h"

#include "cache/key.h"
#include "cache/tag_merge.h"
#include "convert/formatx.h"
#include "metrics/service_metrics.h"

namespace computed::cache {
TagDefinitionCache::TagDefinitionCache(std::shared_ptr<ModelCache> models, std::shared_ptr<DeviceCache> devices,
                                       std::shared_ptr<store::cron::Clock> clock,
                                       std::chrono::nanoseconds not_found_lifetime)
    : models_(std::move(models)),
      devices_(std::move(devices)),
      cache_(clock),
      not_found_(not_found_lifetime, std::move(clock)) {}

std::string TagDefinitionCache::IdText(const json::Value& data_id) { return convert::InterfaceTypeToString(data_id); }

util::Result<std::shared_ptr<const entity::Tag>> TagDefinitionCache::FindLocalCache(const util::Context& ctx,
                                                                                    std::string_view project,
                                                                                    std::string_view table_name,
                                                                                    std::string_view data_id,
                                                                                    std::string_view tag_id) {
  const Key key({project, table_name, data_id, tag_id}, ':');
  // Counted here: memory hits and failures. A definition resolved from the
  // model and device records shows as their lookups, in their own tiers.
  auto& m = metrics::Service();
  constexpr auto kTag = metrics::Index(metrics::CacheName::kTag);
  // Not renewed by its hits: a tag looked up at every firing of a short
  // period must still be read again from its records once a lifetime, or a
  // changed setting, a removed tag or a deleted device would never be seen.
  if (auto hit = cache_.Get(key)) {
    m.cache_answered[kTag][metrics::Index(metrics::CacheTier::kMemory)].Inc();
    return *hit;
  }
  if (auto missing = not_found_.Get(key)) {
    m.cache_failed[kTag].Inc();
    m.cache_not_found[kTag].Inc();
    return *missing;
  }
  auto tag = Resolve(ctx, project, table_name, data_id, tag_id);
  if (!tag) {
    m.cache_failed[kTag].Inc();
    util::Error error = util::Wrapf(tag.error(), "按类型查询事件错误,%s", tag.error());
    not_found_.Remember(key, error);
    return error;
  }
  cache_.Set(key, *tag, kRecordLifetime);
  return tag;
}

util::Result<std::shared_ptr<const entity::Tag>> TagDefinitionCache::Resolve(const util::Context& ctx,
                                                                             std::string_view project,
                                                                             std::string_view table_name,
                                                                             std::string_view data_id,
                                                                             std::string_view tag_id) {
  // A model that cannot be read is no failure here: the device may define the tag.
  auto model = models_->Get(ctx, project, table_name);
  const entity::Tag* model_tag = model ? entity::FindTag((*model)->Device, (*model)->Computed, tag_id) : nullptr;

  auto device = devices_->Get(ctx, project, table_name, data_id);
  if (!device) {
    return util::Wrapf(device.error(), "工作表:%s 记录:%s 中未找到tag:%s 错误详情 %s", table_name, data_id, tag_id,
                       device.error());
  }
  const auto& settings = (*device)->Settings;
  if (const entity::Tag* device_tag = entity::FindTag(settings.Device, settings.Computed, tag_id)) {
    return std::shared_ptr<const entity::Tag>(
        std::make_shared<entity::Tag>(MergeTag(model_tag ? *model_tag : entity::Tag{}, *device_tag)));
  }
  if (model_tag != nullptr) {
    // Shares the cached model's tag instead of copying it.
    return std::shared_ptr<const entity::Tag>(*model, model_tag);
  }
  util::Error undefined = util::Errorf("工作表:%s 记录:%s 中未找到tag:%s", table_name, data_id, tag_id);
  // Not defined for certain only when the model was read or does not exist:
  // a model that failed to be read may define it.
  if (model || IsNotFound(model.error())) return undefined.WithDetail(TagNotDefined{});
  return undefined;
}

}  // namespace computed::cache
