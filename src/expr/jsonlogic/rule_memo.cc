#include "expr/jsonlogic/rule_memo.h"

#include <mutex>
#include <utility>

#include "expr/jsonlogic/first_value.h"

namespace computed::expr::jsonlogic {

util::Result<CompiledRule> RuleMemo::Get(std::string_view text) {
  {
    std::shared_lock lock(mutex_);
    auto it = rules_.find(text);
    if (it != rules_.end()) return it->second;
  }
  auto rule = ReadFirstValue(text);
  if (!rule) return rule.error();
  CompiledRule compiled = CompiledRule::Compile(std::move(*rule));
  std::unique_lock lock(mutex_);
  if (rules_.size() >= capacity_) rules_.clear();
  // Another thread may have compiled the same text meanwhile; either serves.
  rules_.try_emplace(std::string(text), compiled);
  return compiled;
}

size_t RuleMemo::size() const {
  std::shared_lock lock(mutex_);
  return rules_.size();
}

RuleMemo& SharedRuleMemo() {
  static RuleMemo* memo = new RuleMemo();  // never destroyed: used until the process ends
  return *memo;
}

}  // namespace computed::expr::jsonlogic
