#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "expr/jsonlogic/compiled_rule.h"
#include "util/result.h"

namespace computed::expr::jsonlogic {

// Compiled rules kept by the text they were read from, so that a rule text
// seen again is neither read nor compiled again; evaluating what it gives is
// the same as reading and evaluating the text. Holds at most `capacity`
// texts: past that it starts afresh, which keeps it bounded whatever texts
// come, at the price of compiling the frequent ones once more. Safe to use
// from any number of threads; lookups share a lock.
class RuleMemo {
 public:
  explicit RuleMemo(size_t capacity = 4096) : capacity_(capacity) {}

  // The compiled first value of `text` (whatever follows it is not read);
  // the reader's error for text that cannot be read (not kept).
  util::Result<CompiledRule> Get(std::string_view text);

  size_t size() const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  const size_t capacity_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, CompiledRule, TextHash, std::equal_to<>> rules_;
};

// The memo behind the texts-in entry points (Apply, the recovering wrapper).
RuleMemo& SharedRuleMemo();

}  // namespace computed::expr::jsonlogic
