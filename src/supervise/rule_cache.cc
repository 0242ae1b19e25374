#include "supervise/rule_cache.h"

#include "convert/formatx.h"
#include "convert/numberx.h"
#include "metrics/service_metrics.h"
#include "store/query/query_option.h"
#include "util/context.h"
#include "util/format.h"

namespace computed::supervise {
namespace {

std::string_view SettingsKey(std::string_view rule_type) {
  return rule_type == kSameValueRuleType ? kSameValueSettingsKey : kTimeoutSettingsKey;
}

void CountRuleAnswer(metrics::CacheTier tier) {
  metrics::Service()
      .cache_answered[metrics::Index(metrics::CacheName::kRule)][metrics::Index(tier)]
      .Inc();
}

}  // namespace

RuleCache::RuleCache(std::shared_ptr<acquire::DataAquisitionClient> data_client,
                     std::shared_ptr<store::cron::Clock> clock)
    : data_client_(std::move(data_client)), cache_(std::move(clock)) {}

util::Result<std::shared_ptr<const RuleIndex>> RuleCache::List(std::string_view project, std::string_view rule_type,
                                                               std::string_view level) {
  std::string key = util::Format("%s:%s", project, rule_type);
  if (auto hit = cache_.Get(key)) {
    CountRuleAnswer(metrics::CacheTier::kMemory);
    return *hit;
  }
  store::QueryOption query;
  query.Filter = json::MakeObject({{"type", std::string(rule_type)}});
  query.Project = json::MakeObject({{"id", 1}, {"name", 1}, {"settings", 1}, {"type", 1}, {"range", 1}});
  std::vector<RuleDetailOutput> rules;
  auto answered = data_client_->Query(util::Context::Background(), "rule", project, query, &rules);
  if (!answered) {
    metrics::Service().cache_failed[metrics::Index(metrics::CacheName::kRule)].Inc();
    util::Error inner = util::Wrapf(answered.error(), "接口查询错误,%s", answered.error());
    return util::Wrapf(inner, "按类型查询事件错误(%s),%s", level, inner);
  }
  CountRuleAnswer(metrics::CacheTier::kPlatform);
  auto index = std::make_shared<const RuleIndex>(std::move(rules), SettingsKey(rule_type));
  cache_.Set(key, index, cache::kRecordLifetime);
  return std::shared_ptr<const RuleIndex>(index);
}

GoverningRuleResult GoverningRule(RuleCache& rules, std::string_view rule_type, std::string_view project,
                                  std::string_view model_id, const json::Value& device_id, std::string_view tag_id) {
  const bool same_value = rule_type == kSameValueRuleType;
  auto device_failed = [&](const util::Error& error) {
    return util::Wrapf(error,
                       same_value ? "获取资产(%s)的数据点(%s)同数据报警规则缓存失败:%s"
                                  : "获取资产(%s)的数据点(%s)长时间不上数报警规则缓存失败:%s",
                       convert::InterfaceTypeToString(device_id), tag_id, error);
  };
  auto index = rules.List(project, rule_type, "资产");
  if (!index) return device_failed(index.error());
  const GoverningSetting& governing = (*index)->Governing(model_id, device_id, tag_id);
  if (!governing.error) return governing.rule;
  if (!governing.model_level_error) return device_failed(*governing.error);
  return util::Wrapf(*governing.error,
                     same_value ? "获取模型(%s)的数据点(%s)同数据报警规则缓存失败:%s"
                                : "获取模型(%s)的数据点(%s)长时间不上数报警规则缓存失败:%s",
                     model_id, tag_id, *governing.error);
}

bool OwnSettingGoverns(const entity::GeneralTagTimeoutWarn& own) {
  return entity::IsPresent(own) && own.IsGlobal.is_null();
}

util::Result<int64_t> PeriodSeconds(const entity::GeneralTagTimeoutWarn& rule) {
  auto interval = convert::GetFloatNumber(rule.WarnInterval);
  if (!interval) return interval.error();
  return convert::TruncateToInt64(*interval);
}

}  // namespace computed::supervise
