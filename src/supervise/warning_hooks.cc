/*
 * Looks up a project's no-data and same-value rules once per message, then picks for every tag the
 * setting that goes to the task's supervision. Both kinds follow the same order: a failed lookup
 * is logged and ends that kind for the tag, a governing rule comes first, and the tag's own
 * setting counts only when no rule governs. FailureEntry thins out the log lines with a throttle.
 */
#include "supervise/warning_hooks.h"

#include "log/logger.h"
#include "supervise/debug_line.h"
#include "util/format.h"

namespace computed::supervise {

TaskWarningHooks::TaskWarningHooks(std::shared_ptr<Task> task, std::chrono::nanoseconds failure_log_period,
                                   std::shared_ptr<store::cron::Clock> clock)
    : task_(std::move(task)),
      failures_(failure_log_period, clock ? log::MonotonicNow([clock] { return clock->Now().time_since_epoch(); })
                                          : log::MonotonicNow(log::SteadyNow)) {}

std::optional<log::Entry> TaskWarningHooks::FailureEntry(const util::Context& ctx, std::string_view project,
                                                         std::string_view rule_type) {
  // Project and rule type together form the throttle's key, so failures in one project do not hold
  // back the lines of another.
  auto held = failures_.Admit(util::Format("%s:%s", project, rule_type));
  if (!held) return std::nullopt;
  auto entry = log::WithContext(ctx);
  if (*held > 0) entry = std::move(entry).WithField("suppressed", std::to_string(*held));
  return entry;
}

void TaskWarningHooks::OnResolvedTags(const util::Context& ctx, const pipeline::ResolvedTags& tags) {
  // Without tags neither rule list is looked up, and the model is not dereferenced.
  if (tags.tags.empty()) return;
  const json::Value device_id(tags.device_id);
  const auto& model_id = tags.model->ID;
  // Each list once per message: every tag of it would look the same one up.
  const RuleListResult timeout_rules = task_->RuleList(tags.project_id, kTimeoutRuleType);
  const RuleListResult same_value_rules = task_->RuleList(tags.project_id, kSameValueRuleType);
  for (const auto& [tag_id, tag] : tags.tags) {
    SupervisionInput input{tags.model, tags.device, tag};
    // Three outcomes are told apart here: an error, a success without a rule, and a success with
    // one, hence the second dereference where the rule is passed on.
    if (auto rule = GoverningRule(timeout_rules, kTimeoutRuleType, model_id, device_id, tag_id); !rule) {
      if (auto entry = FailureEntry(ctx, tags.project_id, kTimeoutRuleType)) {
        entry->Errorf("获取资产(%s)的数据点(%s)长时间不上数报警规则缓存失败:%s", tags.device_id, tag_id, rule.error());
      }
    } else if (*rule) {
      task_->timeoutWarnHandle(tags.project_id, tags.fields, **rule, input, tags.partition);
    } else if (OwnSettingGoverns(tag->TimeoutWarn)) {
      task_->timeoutWarnHandle(tags.project_id, tags.fields, tag->TimeoutWarn, input, tags.partition);
    }

    const json::Value& record_id = tags.device->ID;
    // Decided apart from the no-data rule above: a failure there does not keep the tag from its
    // same-value supervision.
    if (auto rule = GoverningRule(same_value_rules, kSameValueRuleType, model_id, device_id, tag_id); !rule) {
      if (auto entry = FailureEntry(ctx, tags.project_id, kSameValueRuleType)) {
        entry->Errorf("获取资产(%s)的数据点(%s)同数报警规则缓存失败:%s", tags.device_id, tag_id, rule.error());
      }
    } else if (*rule) {
      DebugJoined("全局同数规则:", tags.project_id, model_id, record_id, tag_id);
      task_->sameValueWarnHandle(tags.project_id, tags.fields, **rule, input, tags.partition);
    } else if (OwnSettingGoverns(tag->SameValueWarn)) {
      DebugJoined("本地同数规则:", tags.project_id, model_id, record_id, tag_id);
      task_->sameValueWarnHandle(tags.project_id, tags.fields, tag->SameValueWarn, input, tags.partition);
    }
  }
}

}  // namespace computed::supervise
