#include "pipeline/compiled_tags.h"

#include <mutex>

namespace computed::pipeline {
namespace {

constexpr std::string_view kNodePrefix = "node.";
constexpr std::string_view kTableDataPrefix = "tableData.";

// The formula with its braces removed, compiled with a slot per variable;
// null when a name is no plain identifier (its binding statement would do
// more than bind it) or the text does not compile: such a formula is
// evaluated from its text, with the same outcome as before.
void CompileFormula(CompiledTag& compiled) {
  std::string& text = compiled.formula_text;
  text.reserve(compiled.logic.formula.size());
  for (char c : compiled.logic.formula) {
    if (c != '{' && c != '}') text += c;
  }
  auto program = expr::formula::Program::Compile(text, compiled.formula_options);
  if (!program) return;
  std::vector<int> tag_slots;
  for (const std::string& name : compiled.names.tags) {
    // A variable named like a boolean would change what a boolean binds.
    if (!expr::formula::Program::IsPlainName(name) || name == "true" || name == "false") return;
    tag_slots.push_back(program->Slot(name));
  }
  std::vector<std::pair<int, int>> node_slots;
  for (const std::string& name : compiled.names.node_props) {
    const std::string node = std::string(kNodePrefix) + name;
    const std::string table_data = std::string(kTableDataPrefix) + name;
    if (!expr::formula::Program::IsPlainName(node) || !expr::formula::Program::IsPlainName(table_data)) return;
    node_slots.emplace_back(program->Slot(node), program->Slot(table_data));
  }
  compiled.formula = std::make_shared<const expr::formula::Program>(std::move(*program));
  compiled.tag_slots = std::move(tag_slots);
  compiled.node_slots = std::move(node_slots);
}

}  // namespace

CompiledTag CompileTag(const entity::Tag& tag, const expr::formula::Options& formula_options) {
  CompiledTag compiled{.tag = &tag, .formula_options = formula_options};
  if (tag.ID.empty()) {
    compiled.broken = CompiledTag::Broken::kMissingID;
    return compiled;
  }
  auto logic = SelectLogic(tag);
  if (!logic) {
    compiled.broken = CompiledTag::Broken::kNoLogic;
    return compiled;
  }
  compiled.logic = *logic;
  auto names = ExtractVariables(*logic);
  if (!names) {
    compiled.broken = CompiledTag::Broken::kNoNames;
    compiled.names_error = names.error();
    return compiled;
  }
  compiled.names = std::move(*names);
  compiled.plain_number = FirstPlainNumber(compiled.names.tags);
  if (compiled.plain_number != nullptr) return compiled;  // never evaluated
  switch (logic->kind) {
    case LogicKind::kFormula:
      CompileFormula(compiled);
      break;
    case LogicKind::kJsonLogic:
      compiled.rule = std::make_shared<const expr::jsonlogic::CompiledRule>(
          expr::jsonlogic::CompiledRule::Compile(*logic->rule));
      break;
    case LogicKind::kScript:
      break;  // the script runner keeps its own prepared scripts
  }
  return compiled;
}

namespace {

bool SameRecord(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::shared_ptr<const CompiledTags> CompileTags(const std::vector<entity::Tag>& tags,
                                                const expr::formula::Options& formula_options) {
  auto compiled = std::make_shared<CompiledTags>();
  std::vector<const entity::Tag*> all;
  all.reserve(tags.size());
  for (const entity::Tag& tag : tags) all.push_back(&tag);
  compiled->constants = InputConstants(all, [&] { ++compiled->inputs_without_id; });
  for (const entity::Tag& tag : tags) {
    if (tag.Type != "compute") continue;
    compiled->computed.push_back(CompileTag(tag, formula_options));
    const CompiledTag& added = compiled->computed.back();
    if (!tag.ID.empty()) compiled->computed_ids.insert(tag.ID);
    if (added.broken != CompiledTag::Broken::kNone) compiled->any_broken = true;
    for (const std::string& name : added.names.tags) compiled->read_names.insert(name);
  }
  return compiled;
}

std::shared_ptr<const CompiledTags> CompiledTagCache::Of(const std::shared_ptr<const void>& record,
                                                         const std::vector<entity::Tag>& tags) {
  const void* key = &tags;
  Shard& shard = shards_[std::hash<const void*>{}(key) % kShards];
  {
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end() && SameRecord(it->second.record, record)) return it->second.compiled;
  }
  // Two first uses at once both compile; the last one stays. Compiling
  // outside the lock keeps other records' lookups going.
  std::shared_ptr<const CompiledTags> compiled = CompileTags(tags, formula_options_);
  std::unique_lock lock(shard.mutex);
  if (shard.entries.size() >= shard.prune_above) {
    std::erase_if(shard.entries, [](const auto& entry) { return entry.second.record.expired(); });
    shard.prune_above = std::max<size_t>(64, shard.entries.size() * 2);
  }
  shard.entries.insert_or_assign(key, Entry{record, compiled});
  return compiled;
}

}  // namespace computed::pipeline
