#pragma once

// The handler's warning hooks over the supervision service: every resolved
// tag of a message goes to the rule lookups and, when a rule or the tag's own
// setting governs it, to the no-data and same-value supervisions.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "log/logger.h"
#include "pipeline/warning_hooks.h"
#include "store/cron/log_throttle.h"
#include "supervise/task.h"

namespace computed::supervise {

class TaskWarningHooks final : public pipeline::WarningHooks {
 public:
  // A failed rule lookup is logged once per `failure_log_period` per project
  // and rule type (the rule cache's retry, during which the lookups answer
  // the same failure), by `clock` (the monotonic clock when none).
  explicit TaskWarningHooks(std::shared_ptr<Task> task,
                            std::chrono::nanoseconds failure_log_period = std::chrono::seconds(5),
                            std::shared_ptr<store::cron::Clock> clock = nullptr);
  void OnResolvedTags(const util::Context& ctx, const pipeline::ResolvedTags& tags) override;

 private:
  // The entry to log a failed lookup of `rule_type` with, or none while
  // such lines are held back.
  std::optional<log::Entry> FailureEntry(const util::Context& ctx, std::string_view project,
                                         std::string_view rule_type);

  std::shared_ptr<Task> task_;
  store::cron::LogThrottle failures_;
};

}  // namespace computed::supervise
