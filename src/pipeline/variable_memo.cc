/*
 * Looks up a formula or script by its text under a shared lock and extracts the names on a miss
 * with no lock held, so a slow parse does not hold up other threads. Failures are not kept.
 */
#include "pipeline/variable_memo.h"

#include <mutex>

namespace computed::pipeline {

util::Result<std::shared_ptr<const VariableNames>> VariableMemo::Names(const Logic& logic) {
  if (logic.kind == LogicKind::kJsonLogic) {
    auto names = ExtractVariables(logic);
    if (!names) return names.error();
    return std::make_shared<const VariableNames>(std::move(*names));
  }
  const std::string_view text = logic.kind == LogicKind::kFormula ? logic.formula : logic.script;
  auto& memo = logic.kind == LogicKind::kFormula ? formulas_ : scripts_;
  {
    std::shared_lock lock(mutex_);
    if (auto it = memo.find(text); it != memo.end()) return it->second;
  }
  auto names = ExtractVariables(logic);
  if (!names) return names.error();
  auto shared = std::make_shared<const VariableNames>(std::move(*names));
  // Two threads may have extracted the same text; the later one replaces the entry. Names already
  // handed out survive a clear through their shared pointers.
  std::unique_lock lock(mutex_);
  if (memo.size() >= kMaxTexts) memo.clear();
  memo.insert_or_assign(std::string(text), shared);
  return shared;
}

}  // namespace computed::pipeline
