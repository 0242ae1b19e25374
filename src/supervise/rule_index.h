#pragma once

// The warning rules of one rule type in a project, as the rule service lists
// them, indexed once when stored so that finding the rule that governs a tag
// is a hash probe instead of a walk over the list.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "entity/tag.h"
#include "json/fields.h"
#include "json/value.h"
#include "util/result.h"

namespace computed::supervise {

// The two rule types and the key of their setting inside a rule's settings.
inline constexpr std::string_view kTimeoutRuleType = "长时间不上数报警";
inline constexpr std::string_view kSameValueRuleType = "同数据报警";
inline constexpr std::string_view kTimeoutSettingsKey = "timeoutWarn";
inline constexpr std::string_view kSameValueSettingsKey = "sameValueWarn";

struct RuleTableRef {
  std::string ID;
  std::string Title;
};

struct RuleDataRef {
  std::string ID;
  std::string Name;
  RuleTableRef Table;
};

// One entry of a rule's range: a model's tag, or a device's tag.
struct RuleTag {
  RuleTableRef Table;
  RuleDataRef Data;
  std::string ID;  // the tag id
  std::string Name;
};

struct ApplyRange {
  std::string Type;  // "table": model-level, "tableData": device-level
  std::vector<supervise::RuleTag> RuleTag;
};

// A rule as the rule service answers it.
struct RuleDetailOutput {
  std::string ID;
  std::string Type;
  std::optional<json::Object> Settings;
  std::string Name;
  json::Value Table;
  json::Value Data;
  supervise::ApplyRange ApplyRange;
};

const json::FieldTable<RuleTableRef>& JsonFields(const RuleTableRef*);
const json::FieldTable<RuleDataRef>& JsonFields(const RuleDataRef*);
const json::FieldTable<RuleTag>& JsonFields(const RuleTag*);
const json::FieldTable<ApplyRange>& JsonFields(const ApplyRange*);
const json::FieldTable<RuleDetailOutput>& JsonFields(const RuleDetailOutput*);

// The setting one rule gives for one kind of supervision, decoded once.
class RuleSetting {
 public:
  // From `rule`'s settings, the sub-map `settings_key`.
  RuleSetting(const RuleDetailOutput& rule, std::string_view settings_key);
  // Writes the keys the setting has over `into`, leaving the others as they
  // are; a rule without settings, or whose sub-map is empty or not a map,
  // leaves `into` untouched. A setting that could not be decoded is an error.
  util::Status ApplyTo(entity::GeneralTagTimeoutWarn& into) const;

 private:
  enum Key : uint8_t { kRuleID = 1, kLevel = 2, kWarnType = 4, kDescription = 8, kWarnInterval = 16, kIsGlobal = 32 };
  uint8_t present_ = 0;  // the Keys the sub-map holds
  entity::GeneralTagTimeoutWarn decoded_;
  std::optional<util::Error> error_;
};

// The rule of the list that governs one tag of one device: the device-level
// setting, completed by the model-level one when it gave no period.
struct GoverningSetting {
  std::shared_ptr<const entity::GeneralTagTimeoutWarn> rule;  // null: no rule governs
  std::optional<util::Error> error;                           // a setting that could not be decoded
  bool model_level_error = false;                             // the failing setting was the model-level one
};

class RuleIndex {
 public:
  RuleIndex(std::vector<RuleDetailOutput> rules, std::string_view settings_key);

  // The setting of the first rule (in list order) whose device-level range
  // lists the tag of the device; nullptr when none does. A device id that is
  // not a text matches nothing.
  const RuleSetting* DeviceLevel(std::string_view model_id, const json::Value& device_id,
                                 std::string_view tag_id) const;
  // The same for model-level ranges.
  const RuleSetting* ModelLevel(std::string_view model_id, std::string_view tag_id) const;

  // Both lookups in one probe: what the device-level lookup followed, when
  // it gave no period, by the model-level one would write into a fresh
  // record, worked out once when the list was indexed.
  const GoverningSetting& Governing(std::string_view model_id, const json::Value& device_id,
                                    std::string_view tag_id) const;

  const std::vector<RuleDetailOutput>& rules() const { return rules_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Positions = std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>>;

  std::vector<RuleDetailOutput> rules_;
  std::vector<RuleSetting> settings_;  // one per rule, in list order
  Positions device_level_;             // model, device, tag -> first rule
  Positions model_level_;              // model, tag -> first rule
  using Governed = std::unordered_map<std::string, GoverningSetting, Hash, std::equal_to<>>;
  Governed device_governing_;  // model, device, tag
  Governed model_governing_;   // model, tag
};

// The walk over `rules` that RuleIndex answers by a probe: the setting of
// the first rule whose range of `range_type` has a matching entry. For
// checking and measuring the index.
std::optional<size_t> WalkRules(const std::vector<RuleDetailOutput>& rules, std::string_view range_type,
                                std::string_view model_id, const json::Value* device_id, std::string_view tag_id);

}  // namespace computed::supervise
