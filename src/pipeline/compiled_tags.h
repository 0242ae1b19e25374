#pragma once

// The computed tags of a record, prepared once per record: what the handler
// would otherwise work out again for every message (the language of each
// logic, the names it reads, the plain-number check, the input constants,
// the compiled formula or rule). A record from the caches is shared and never
// changed, and a changed definition arrives as a new record, so a
// preparation is valid for as long as its record lives.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "entity/tag.h"
#include "expr/formula/program.h"
#include "expr/jsonlogic/compiled_rule.h"
#include "pipeline/selection.h"
#include "util/error.h"

namespace computed::pipeline {

// One computed tag ("type" "compute") as the handler evaluates it. Points
// into its record, which the caller holds while it uses this.
struct CompiledTag {
  const entity::Tag* tag = nullptr;
  // The failure that passes the tag over in every message, logged each time:
  // no ID, no logic, names that cannot be extracted.
  enum class Broken { kNone, kMissingID, kNoLogic, kNoNames } broken = Broken::kNone;
  std::optional<util::Error> names_error;  // for kNoNames

  Logic logic;
  VariableNames names;
  const std::string* plain_number = nullptr;  // the first name that is a plain number
  std::string formula_text;                   // a formula with its braces removed, as it is run
  // The compiled logic; null where the tag is evaluated from its text.
  std::shared_ptr<const expr::formula::Program> formula;
  // Slots of `names.tags` in `formula`, -1 for a name it does not hold; a
  // formula whose names are not all plain identifiers is left uncompiled.
  std::vector<int> tag_slots;
  // For each node property, the slots of "node.<name>" and "tableData.<name>".
  std::vector<std::pair<int, int>> node_slots;
  std::shared_ptr<const expr::jsonlogic::CompiledRule> rule;
  // The limits a formula is evaluated within, compiled or from its text.
  expr::formula::Options formula_options;
};

// The prepared computed tags of one record's list of tags, in their order.
struct CompiledTags {
  std::vector<CompiledTag> computed;
  // The constants of the "input" tags (tag ID -> value), and how many input
  // tags have no ID (each logged per message).
  std::unordered_map<std::string, double> constants;
  int inputs_without_id = 0;
  // The IDs of the computed tags.
  std::unordered_set<std::string_view> computed_ids;
  // Every tag name some computed tag reads: a message with none of them
  // triggers nothing.
  std::unordered_set<std::string_view> read_names;
  // Whether a tag is broken, so that every message logs something.
  bool any_broken = false;

  bool IsComputed(std::string_view id) const { return computed_ids.contains(id); }
};

// Prepares one computed tag; a formula is evaluated with `formula_options`.
CompiledTag CompileTag(const entity::Tag& tag, const expr::formula::Options& formula_options = {});

// Prepares `tags`.
std::shared_ptr<const CompiledTags> CompileTags(const std::vector<entity::Tag>& tags,
                                                const expr::formula::Options& formula_options = {});

// The preparations of the records in use, each kept while its record lives.
// Safe for concurrent use.
class CompiledTagCache {
 public:
  explicit CompiledTagCache(expr::formula::Options formula_options = {}) : formula_options_(formula_options) {}

  // The preparation of `tags`, the list of tags inside `record`.
  std::shared_ptr<const CompiledTags> Of(const std::shared_ptr<const void>& record,
                                         const std::vector<entity::Tag>& tags);

 private:
  struct Entry {
    std::weak_ptr<const void> record;
    std::shared_ptr<const CompiledTags> compiled;
  };
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::shared_mutex mutex;
    std::unordered_map<const void*, Entry> entries;
    size_t prune_above = 64;  // entries beyond which those of dead records go
  };
  Shard shards_[kShards];
  expr::formula::Options formula_options_;
};

}  // namespace computed::pipeline
