#pragma once

// The names a formula or a script reads, extracted once per text: the
// extraction (a regular-expression scan, a template parse) would otherwise
// run for every computed tag of every message.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pipeline/selection.h"

namespace computed::pipeline {

class VariableMemo {
 public:
  // The names of `logic`, shared: from the memo for formulas and scripts
  // (JSON-logic rules are walked each time; they have no text to key by).
  util::Result<std::shared_ptr<const VariableNames>> Names(const Logic& logic);

 private:
  // Texts kept at most; past it the memo starts afresh.
  static constexpr size_t kMaxTexts = 4096;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const VariableNames>, Hash, std::equal_to<>> formulas_, scripts_;
};

}  // namespace computed::pipeline
