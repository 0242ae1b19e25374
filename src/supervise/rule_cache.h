#pragma once

// The warning rules of each project and rule type, read from the rule
// service and kept 60 s (an empty list too), and the lookups of the rule
// that governs one tag of one device.

#include <memory>
#include <optional>
#include <string_view>

#include "acquire/data_aquisition_client.h"
#include "cache/ttl_cache.h"
#include "entity/tag.h"
#include "json/value.h"
#include "supervise/rule_index.h"
#include "util/result.h"

namespace computed::supervise {

class RuleCache {
 public:
  RuleCache(std::shared_ptr<acquire::DataAquisitionClient> data_client, std::shared_ptr<store::cron::Clock> clock);

  // The indexed list of `rule_type` in `project`, from memory or the rule
  // service; `level` names the lookup in the error texts ("资产", "模型").
  util::Result<std::shared_ptr<const RuleIndex>> List(std::string_view project, std::string_view rule_type,
                                                      std::string_view level);

  size_t Purge() { return cache_.Purge(); }

 private:
  std::shared_ptr<acquire::DataAquisitionClient> data_client_;
  cache::TtlCache<std::shared_ptr<const RuleIndex>> cache_;
};

// The rule-service rule of `rule_type` (kTimeoutRuleType or
// kSameValueRuleType) that governs the tag: device-level first, then
// model-level for the keys the device-level rule left; none when no period
// results (`getRuleTimeoutWarn`, `getRuleSameValueWarn`).
// The rule is shared with the cached list: read-only.
using GoverningRuleResult = util::Result<std::shared_ptr<const entity::GeneralTagTimeoutWarn>>;
GoverningRuleResult GoverningRule(RuleCache& rules, std::string_view rule_type, std::string_view project,
                                  std::string_view model_id, const json::Value& device_id, std::string_view tag_id);

// The tag's own setting when it counts: a period, and not deferring to the
// rule service.
bool OwnSettingGoverns(const entity::GeneralTagTimeoutWarn& own);

// The rule's warnInterval in whole seconds, its fraction dropped; the
// conversion's error when it is no number.
util::Result<int64_t> PeriodSeconds(const entity::GeneralTagTimeoutWarn& rule);

}  // namespace computed::supervise
