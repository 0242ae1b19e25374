#pragma once

// The warning rules of each project and rule type, read from the rule
// service and fresh for 60 s (an empty list too), and the lookups of the rule
// that governs one tag of one device.
//
// The rule service is asked on the handler's path, so a slow one must not
// hold messages up: a list past its lifetime is still answered while one
// refresh runs in the background; a lookup with nothing in memory waits a
// short while at most; and a failure is remembered for a few seconds, so
// that the lookups meanwhile answer it at once instead of asking again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "acquire/data_aquisition_client.h"
#include "cache/ttl_cache.h"
#include "entity/tag.h"
#include "json/value.h"
#include "supervise/rule_index.h"
#include "util/context.h"
#include "util/result.h"
#include "util/worker_pool.h"

namespace computed::supervise {

struct RuleCacheOptions {
  // The longest a lookup with no list in memory waits for the rule service.
  std::chrono::nanoseconds wait = std::chrono::seconds(3);
  // How long a failed call is remembered and answered without a new one.
  std::chrono::nanoseconds retry = std::chrono::seconds(5);
  // The deadline of a background refresh: nobody waits on it, but a refresh
  // holds a thread of the pool (and the stop) as long as it runs.
  std::chrono::nanoseconds refresh_timeout = std::chrono::seconds(10);
  size_t refresh_threads = 2;
};

class RuleCache {
 public:
  RuleCache(std::shared_ptr<acquire::DataAquisitionClient> data_client, std::shared_ptr<store::cron::Clock> clock,
            RuleCacheOptions options = {});
  ~RuleCache() { Stop(); }
  RuleCache(const RuleCache&) = delete;
  RuleCache& operator=(const RuleCache&) = delete;

  // The indexed list of `rule_type` in `project`, from memory or the rule
  // service; `level` names the lookup in the error texts ("资产", "模型").
  util::Result<std::shared_ptr<const RuleIndex>> List(std::string_view project, std::string_view rule_type,
                                                      std::string_view level);

  // Drops the lists not asked for during kUnusedLifetime and the failures no
  // longer remembered; how many lists.
  size_t Purge();

  // Lets a running refresh end and starts none after.
  void Stop() { refresher_.Stop(); }

  // A list unused for this long leaves memory at the next purge; while it is
  // used it stays, however stale, as long as the rule service cannot give a
  // new one.
  static constexpr std::chrono::nanoseconds kUnusedLifetime = cache::kPurgeInterval;

 private:
  // A list as the rule service gave it.
  struct Slot {
    std::shared_ptr<const RuleIndex> index;
    int64_t fresh_until = 0;  // by the clock, in nanoseconds
    // When a refresh may start: at the end of the lifetime, then after a
    // failed refresh's retry. kNever while one runs.
    std::atomic<int64_t> refresh_from{0};
  };
  struct Failure {
    util::Error error;
    int64_t until = 0;
  };
  // The outcome of one call: the list, or the reason as the lookups' inner
  // text ("接口查询错误,...").
  using Fetched = util::Result<std::shared_ptr<const RuleIndex>>;

  // One call to the rule service under `ctx`; stores the list, or remembers
  // the failure.
  Fetched Fetch(const util::Context& ctx, const std::string& key, const std::string& project,
                const std::string& rule_type);
  // A lookup with nothing in memory: one call per key at a time, which the
  // other lookups of the key wait for, each at most the wait.
  Fetched FetchOrJoin(const std::string& key, std::string_view project, std::string_view rule_type);
  // Starts the background refresh of a stale `slot`, unless one runs or a
  // failure is still remembered.
  void RefreshIfDue(const std::string& key, std::string_view project, std::string_view rule_type,
                    const std::shared_ptr<Slot>& slot, int64_t now);
  int64_t Now() const;

  std::shared_ptr<acquire::DataAquisitionClient> data_client_;
  std::shared_ptr<store::cron::Clock> clock_;
  const RuleCacheOptions options_;
  cache::TtlCache<std::shared_ptr<Slot>> lists_;
  std::mutex mutex_;  // guards failures_ and calls_
  std::unordered_map<std::string, Failure> failures_;
  std::unordered_map<std::string, std::shared_future<Fetched>> calls_;  // the lookups' calls in flight
  util::WorkerPool refresher_;  // last: stopped before the rest goes
};

// The rule-service rule of `rule_type` (kTimeoutRuleType or
// kSameValueRuleType) that governs the tag: device-level first, then
// model-level for the keys the device-level rule left; none when no period
// results (`getRuleTimeoutWarn`, `getRuleSameValueWarn`).
// The rule is shared with the cached list: read-only.
using GoverningRuleResult = util::Result<std::shared_ptr<const entity::GeneralTagTimeoutWarn>>;
GoverningRuleResult GoverningRule(RuleCache& rules, std::string_view rule_type, std::string_view project,
                                  std::string_view model_id, const json::Value& device_id, std::string_view tag_id);
// The same from the project's list of `rule_type`, looked up once for many
// tags (RuleCache::List at the device level).
using RuleListResult = util::Result<std::shared_ptr<const RuleIndex>>;
GoverningRuleResult GoverningRule(const RuleListResult& list, std::string_view rule_type, std::string_view model_id,
                                  const json::Value& device_id, std::string_view tag_id);

// The tag's own setting when it counts: a period, and not deferring to the
// rule service.
bool OwnSettingGoverns(const entity::GeneralTagTimeoutWarn& own);

// The rule's warnInterval in whole seconds, its fraction dropped; the
// conversion's error when it is no number.
util::Result<int64_t> PeriodSeconds(const entity::GeneralTagTimeoutWarn& rule);

}  // namespace computed::supervise
