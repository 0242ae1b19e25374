/*
 * Keeps the platform's rule lists in memory by project and rule type, and picks from them the rule
 * that governs a tag. List answers from memory even when a list is stale, starting a refresh
 * behind the answer; a miss goes through FetchOrJoin, where concurrent callers share one request.
 * Both ways end in Fetch, which stores either a new list or the failure. The mutex guards the
 * running calls and the failures, and is not held during a request.
 */
#include "supervise/rule_cache.h"

#include <limits>

#include "convert/formatx.h"
#include "convert/numberx.h"
#include "log/logger.h"
#include "metrics/service_metrics.h"
#include "store/query/query_option.h"
#include "util/context.h"
#include "util/format.h"

namespace computed::supervise {
namespace {

// A type other than the same-value one gets the time-out settings.
std::string_view SettingsKey(std::string_view rule_type) {
  return rule_type == kSameValueRuleType ? kSameValueSettingsKey : kTimeoutSettingsKey;
}

void CountRuleAnswer(metrics::CacheTier tier) {
  metrics::Service()
      .cache_answered[metrics::Index(metrics::CacheName::kRule)][metrics::Index(tier)]
      .Inc();
}

}  // namespace

// clock_ copies the pointer that lists_ then moves from, so clock_ must stay declared before
// lists_.
RuleCache::RuleCache(std::shared_ptr<acquire::DataAquisitionClient> data_client,
                     std::shared_ptr<store::cron::Clock> clock, RuleCacheOptions options)
    : data_client_(std::move(data_client)),
      clock_(clock),
      options_(options),
      lists_(std::move(clock)),
      refresher_(options.refresh_threads) {}

// A plain integer, so that a slot's refresh time can be an atomic read without the mutex.
int64_t RuleCache::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
}

// `level` only words the error of a failed fetch; it is not part of the key.
util::Result<std::shared_ptr<const RuleIndex>> RuleCache::List(std::string_view project, std::string_view rule_type,
                                                               std::string_view level) {
  std::string key = util::Format("%s:%s", project, rule_type);
  // Each hit renews the entry's time in memory, which is separate from how long the list counts as
  // fresh.
  if (auto slot = lists_.GetAndRenew(key, kUnusedLifetime)) {
    const int64_t now = Now();
    if (now >= (*slot)->fresh_until) RefreshIfDue(key, project, rule_type, *slot, now);
    CountRuleAnswer(metrics::CacheTier::kMemory);
    return (*slot)->index;
  }
  auto fetched = FetchOrJoin(key, project, rule_type);
  if (!fetched) return util::Wrapf(fetched.error(), "按类型查询事件错误(%s),%s", level, fetched.error());
  return fetched;
}

// The first caller for a key fetches; later ones wait for its outcome. A recent failure is
// answered at once, so that a failing platform is not asked again by each caller until the retry
// time.
RuleCache::Fetched RuleCache::FetchOrJoin(const std::string& key, std::string_view project,
                                          std::string_view rule_type) {
  std::promise<Fetched> outcome;
  std::shared_future<Fetched> call;
  {
    std::lock_guard lock(mutex_);
    if (auto failed = failures_.find(key); failed != failures_.end()) {
      if (Now() < failed->second.until) return failed->second.error;
      failures_.erase(failed);
    }
    // Fetch stores the list before the call is erased below, so a caller that missed it and came
    // after the erasure finds it here instead of fetching again.
    if (auto slot = lists_.Get(key)) return (*slot)->index;  // stored since the miss
    auto [running, first] = calls_.try_emplace(key);
    if (!first) {
      call = running->second;
    } else {
      running->second = outcome.get_future().share();
    }
  }
  if (call.valid()) {
    // A caller who joined gives up after its own wait; the request goes on for the others.
    if (call.wait_for(options_.wait) != std::future_status::ready) {
      const util::Error late("context deadline exceeded");
      return util::Wrapf(late, "接口查询错误,%s", late);
    }
    return call.get();
  }
  // The outcome is shared, so the request is bound by the wait alone and not by one caller's
  // context.
  auto [ctx, cancel] = util::Context::Background().WithTimeout(
      std::chrono::duration_cast<util::Context::Clock::duration>(options_.wait));
  Fetched fetched = Fetch(ctx, key, std::string(project), std::string(rule_type));
  cancel();
  {
    std::lock_guard lock(mutex_);
    // Erased before the outcome is set: those already waiting hold their own copy of the future,
    // and newcomers find the stored list or failure.
    calls_.erase(key);
  }
  outcome.set_value(fetched);
  return fetched;
}

// At most one refresh runs per slot. If two callers at 120 both read a refresh time of 100, one
// swaps in kNever and submits; the other's exchange fails and it returns.
void RuleCache::RefreshIfDue(const std::string& key, std::string_view project, std::string_view rule_type,
                             const std::shared_ptr<Slot>& slot, int64_t now) {
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  int64_t from = slot->refresh_from.load(std::memory_order_relaxed);
  if (now < from || !slot->refresh_from.compare_exchange_strong(from, kNever, std::memory_order_relaxed)) return;
  // Key, project and type are owned copies, since the views may end before the task runs.
  refresher_.Submit([this, key, project = std::string(project), rule_type = std::string(rule_type), slot] {
    auto [ctx, cancel] = util::Context::Background().WithTimeout(
        std::chrono::duration_cast<util::Context::Clock::duration>(options_.refresh_timeout));
    Fetched fetched = Fetch(ctx, key, project, rule_type);
    cancel();
    if (fetched) return;  // a new slot replaced this one
    // Without this the slot would stay at kNever and its list would not be refreshed again.
    slot->refresh_from.store(Now() + options_.retry.count(), std::memory_order_relaxed);
    log::Warnf("rule list %s is kept past its lifetime: its refresh failed: %s", key, fetched.error());
  });
}

RuleCache::Fetched RuleCache::Fetch(const util::Context& ctx, const std::string& key, const std::string& project,
                                    const std::string& rule_type) {
  store::QueryOption query;
  query.Filter = json::MakeObject({{"type", rule_type}});
  query.Project = json::MakeObject({{"id", 1}, {"name", 1}, {"settings", 1}, {"type", 1}, {"range", 1}});
  std::vector<RuleDetailOutput> rules;
  auto answered = data_client_->Query(ctx, "rule", project, query, &rules);
  if (!answered) {
    metrics::Service().cache_failed[metrics::Index(metrics::CacheName::kRule)].Inc();
    util::Error failed = util::Wrapf(answered.error(), "接口查询错误,%s", answered.error());
    std::lock_guard lock(mutex_);
    // Also reached from a background refresh; it matters there only once the list has left memory,
    // as List looks there first.
    failures_.insert_or_assign(key, Failure{failed, Now() + options_.retry.count()});
    return failed;
  }
  CountRuleAnswer(metrics::CacheTier::kPlatform);
  auto slot = std::make_shared<Slot>();
  slot->index = std::make_shared<const RuleIndex>(std::move(rules), SettingsKey(rule_type));
  slot->fresh_until = Now() + std::chrono::nanoseconds(cache::kRecordLifetime).count();
  // The refresh falls due just when the list stops being fresh.
  slot->refresh_from.store(slot->fresh_until, std::memory_order_relaxed);
  lists_.Set(key, slot, kUnusedLifetime);
  {
    std::lock_guard lock(mutex_);
    failures_.erase(key);
  }
  return slot->index;
}

size_t RuleCache::Purge() {
  {
    const int64_t now = Now();
    std::lock_guard lock(mutex_);
    // Uses the same bound as FetchOrJoin: a failure until 100 no longer answers at 100. Dropped
    // failures are not part of the returned count.
    std::erase_if(failures_, [now](const auto& failure) { return failure.second.until <= now; });
  }
  return lists_.Purge();
}

GoverningRuleResult GoverningRule(RuleCache& rules, std::string_view rule_type, std::string_view project,
                                  std::string_view model_id, const json::Value& device_id, std::string_view tag_id) {
  return GoverningRule(rules.List(project, rule_type, "资产"), rule_type, model_id, device_id, tag_id);
}

// Takes a list already fetched, so one call of List can serve many tags. A failed list is reported
// at device level; a faulty setting is reported at the level where it was found.
GoverningRuleResult GoverningRule(const RuleListResult& index, std::string_view rule_type, std::string_view model_id,
                                  const json::Value& device_id, std::string_view tag_id) {
  const bool same_value = rule_type == kSameValueRuleType;
  auto device_failed = [&](const util::Error& error) {
    return util::Wrapf(error,
                       same_value ? "获取资产(%s)的数据点(%s)同数据报警规则缓存失败:%s"
                                  : "获取资产(%s)的数据点(%s)长时间不上数报警规则缓存失败:%s",
                       convert::InterfaceTypeToString(device_id), tag_id, error);
  };
  if (!index) return device_failed(index.error());
  const GoverningSetting& governing = (*index)->Governing(model_id, device_id, tag_id);
  if (!governing.error) return governing.rule;
  if (!governing.model_level_error) return device_failed(*governing.error);
  return util::Wrapf(*governing.error,
                     same_value ? "获取模型(%s)的数据点(%s)同数据报警规则缓存失败:%s"
                                : "获取模型(%s)的数据点(%s)长时间不上数报警规则缓存失败:%s",
                     model_id, tag_id, *governing.error);
}

// An IsGlobal of false also leaves the tag to the rules: only null lets its own setting govern.
bool OwnSettingGoverns(const entity::GeneralTagTimeoutWarn& own) {
  return entity::IsPresent(own) && own.IsGlobal.is_null();
}

// The fraction is cut off, so 90.7 gives 90. Zero and negative periods pass; callers must check
// the range.
util::Result<int64_t> PeriodSeconds(const entity::GeneralTagTimeoutWarn& rule) {
  auto interval = convert::GetFloatNumber(rule.WarnInterval);
  if (!interval) return interval.error();
  return convert::TruncateToInt64(*interval);
}

}  // namespace computed::supervise
