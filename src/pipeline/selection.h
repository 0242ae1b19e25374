#pragma once

// Which computed tags a message concerns, and in which language their logic
// is written: the pure steps between tag resolution and the gathering of
// inputs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "entity/device.h"
#include "entity/model.h"
#include "entity/tag.h"
#include "json/value.h"
#include "util/result.h"

namespace computed::pipeline {

enum class LogicKind { kJsonLogic, kFormula, kScript };

// The logic of a computed tag, pointing into its shared definition.
struct Logic {
  LogicKind kind = LogicKind::kJsonLogic;
  const json::Object* rule = nullptr;  // JSON logic
  std::string_view formula;            // formula
  std::string_view script;             // script
};

// The logic of `tag` by its "type": none when it has neither a rule, nor a
// formula, nor a script.
std::optional<Logic> SelectLogic(const entity::Tag& tag);

// The names a logic reads: tag IDs (for scripts also online variables, the
// tag ID followed by kOnlineSuffix) and node properties.
struct VariableNames {
  std::vector<std::string> tags;
  std::vector<std::string> node_props;
};

inline constexpr std::string_view kOnlineSuffix = "_@online";

// The names of `logic`; only a script can fail to yield them.
util::Result<VariableNames> ExtractVariables(const Logic& logic);

// The constants of the "input" tags among `tags`; `missing_id` is called for
// each one without an ID.
std::unordered_map<std::string, double> InputConstants(const std::vector<const entity::Tag*>& tags,
                                                       const std::function<void()>& missing_id);

// The device's offline timeout in seconds: its own network timeout, else
// three times its acquisition interval, else the same of its model, else 600.
int64_t OfflineTimeout(const entity::TableFunctionDataSchemaStruct& device,
                       const entity::TableFunctionSchemaStruct& model);

// The walk over a logic's tag names that decides whether the message
// triggers it. Names before the triggering field take their latest value
// from `latest` into `logic_map`; every name up to and including the trigger
// that has decimal places sets `tag_fix`, which carries over to the next
// computed tag whether or not this one is triggered. The triggering field,
// or none.
std::optional<std::string> WalkTrigger(const std::vector<std::string>& names, const json::Object& fields,
                                       const std::unordered_map<std::string, int>& tag_fix_map, int& tag_fix,
                                       const std::function<std::optional<double>(const std::string&)>& latest,
                                       json::Object& logic_map);

// The decimal places of a computed tag's result: the tag's own when its
// definition sets them (a number in "fixed"), else `carried`, those the walk
// over the trigger left. A computed tag then rounds alike in every message,
// whatever field triggered it.
int ResultPlaces(const entity::Tag& computed, int carried);

// The first name that is a plain number (a tag ID cannot be one), or null.
const std::string* FirstPlainNumber(const std::vector<std::string>& names);

}  // namespace computed::pipeline
