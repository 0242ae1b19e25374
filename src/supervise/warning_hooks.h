#pragma once

// The handler's warning hooks over the supervision service: every resolved
// tag of a message goes to the rule lookups and, when a rule or the tag's own
// setting governs it, to the no-data and same-value supervisions.

#include <memory>

#include "pipeline/warning_hooks.h"
#include "supervise/task.h"

namespace computed::supervise {

class TaskWarningHooks final : public pipeline::WarningHooks {
 public:
  explicit TaskWarningHooks(std::shared_ptr<Task> task) : task_(std::move(task)) {}
  void OnResolvedTags(const util::Context& ctx, const pipeline::ResolvedTags& tags) override;

 private:
  std::shared_ptr<Task> task_;
};

}  // namespace computed::supervise
