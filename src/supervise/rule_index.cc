/*
 * Indexes a list of warning rules so that a lookup is one or two hash probes. The RuleIndex
 * constructor decodes each rule's settings, notes for each range entry the first rule that lists
 * it, and from these works out the governing result of each key; the order matters, because the
 * last pass looks up what the first stored. Nothing is written after construction: lookups read
 * the tables and build their keys in a buffer of the calling thread. WalkRules finds the same
 * first rule by a plain scan.
 */
#include "supervise/rule_index.h"

#include <strings.h>

namespace computed::supervise {
namespace {

constexpr char kSeparator = '\x1f';  // cannot occur in ids

// The lookup key, built in a buffer of the calling thread: no allocation
// per lookup once the buffer has grown.
template <class... Parts>
std::string_view JoinKey(std::string& buffer, const Parts&... parts) {
  // Each part gets a trailing separator, so ("m1", "2") and ("m", "12") give different keys.
  buffer.clear();
  ((buffer.append(parts), buffer.push_back(kSeparator)), ...);
  return buffer;
}

// The view points into the thread's buffer and goes stale at the next call with the same argument
// types, so it must be used at once and not stored.
template <class... Parts>
std::string_view ThreadKey(const Parts&... parts) {
  thread_local std::string buffer;
  return JoinKey(buffer, parts...);
}

// A device-level entry names its model under Data.Table, not Table. The three ids compared must be
// those of the device_level_ key, or walk and index would disagree.
bool DeviceEntryMatches(const RuleTag& entry, std::string_view model_id, const json::Value& device_id,
                        std::string_view tag_id) {
  return entry.Data.Table.ID == model_id && device_id.is_string() && device_id.as_string() == entry.Data.ID &&
         entry.ID == tag_id;
}

bool ModelEntryMatches(const RuleTag& entry, std::string_view model_id, std::string_view tag_id) {
  return entry.Table.ID == model_id && entry.ID == tag_id;
}

// Governing returns a reference, so a miss needs an object that outlives the call.
const GoverningSetting kNoRule;

// Applies `setting` over `record`; false, with the error noted, on failure.
bool ApplyNoting(const RuleSetting& setting, entity::GeneralTagTimeoutWarn& record, GoverningSetting& out,
                 bool model_level) {
  // ApplyTo reports an error before it writes, so a failed setting leaves `record` as it was.
  if (auto applied = setting.ApplyTo(record); !applied) {
    out.error = applied.error();
    out.model_level_error = model_level;
    return false;
  }
  return true;
}

// Both an error and a record without a period leave `rule` null; `error` tells the two apart.
GoverningSetting Finish(GoverningSetting out, entity::GeneralTagTimeoutWarn record) {
  if (!out.error && entity::IsPresent(record)) {
    out.rule = std::make_shared<const entity::GeneralTagTimeoutWarn>(std::move(record));
  }
  return out;
}

}  // namespace

// The pointer argument is unused: its type picks the overload. The table is built once, at the
// first call.
const json::FieldTable<RuleTableRef>& JsonFields(const RuleTableRef*) {
  static const json::FieldTable<RuleTableRef> table("RuleTableRef", {
      json::Field<&RuleTableRef::ID>("id"),
      json::Field<&RuleTableRef::Title>("title"),
  });
  return table;
}

const json::FieldTable<RuleDataRef>& JsonFields(const RuleDataRef*) {
  static const json::FieldTable<RuleDataRef> table("RuleDataRef", {
      json::Field<&RuleDataRef::ID>("id"),
      json::Field<&RuleDataRef::Name>("name"),
      json::Field<&RuleDataRef::Table>("table"),
  });
  return table;
}

const json::FieldTable<RuleTag>& JsonFields(const RuleTag*) {
  static const json::FieldTable<RuleTag> table("RuleTag", {
      json::Field<&RuleTag::Table>("table"),
      json::Field<&RuleTag::Data>("tableData"),
      json::Field<&RuleTag::ID>("id"),
      json::Field<&RuleTag::Name>("name"),
  });
  return table;
}

const json::FieldTable<ApplyRange>& JsonFields(const ApplyRange*) {
  static const json::FieldTable<ApplyRange> table("ApplyRange", {
      json::Field<&ApplyRange::Type>("type"),
      json::Field<&ApplyRange::RuleTag>("tags"),
  });
  return table;
}

const json::FieldTable<RuleDetailOutput>& JsonFields(const RuleDetailOutput*) {
  static const json::FieldTable<RuleDetailOutput> table("RuleDetailOutput", {
      json::Field<&RuleDetailOutput::ID>("id"),
      json::Field<&RuleDetailOutput::Type>("type"),
      json::Field<&RuleDetailOutput::Settings>("settings"),
      json::Field<&RuleDetailOutput::Name>("name"),
      json::Field<&RuleDetailOutput::Table>("table"),
      json::Field<&RuleDetailOutput::Data>("tableData"),
      json::Field<&RuleDetailOutput::ApplyRange>("range"),
  });
  return table;
}

RuleSetting::RuleSetting(const RuleDetailOutput& rule, std::string_view settings_key) {
  if (!rule.Settings) return;
  auto sub = rule.Settings->find(settings_key);
  // An empty sub-map must leave here, before the rule id is added, or the rule would write its id
  // into the record.
  if (sub == rule.Settings->end() || !sub->second.is_object() || sub->second.as_object().empty()) return;
  json::Object setting = sub->second.as_object();
  // Makes the id part of each decoded setting: {"level":"low"} of rule "a" also writes RuleID "a".
  setting["ruleid"] = rule.ID;
  // Which keys the decoder will write: a key matches a field exactly or else
  // regardless of case; null leaves a text as it is and empties a value.
  static constexpr std::pair<const char*, Key> kKeys[] = {
      {"ruleid", kRuleID},           {"level", kLevel},           {"warnType", kWarnType},
      {"description", kDescription}, {"warnInterval", kWarnInterval}, {"isGlobal", kIsGlobal}};
  for (const auto& [key, value] : setting) {
    for (const auto& [name, bit] : kKeys) {
      if (strcasecmp(key.c_str(), name) != 0) continue;
      // For {"warnInterval":30,"level":null} with the id added, the bits are 1 + 16 = 17: the null
      // level is skipped, whereas a null warnType would set its bit and empty an earlier value.
      const bool is_text = bit == kRuleID || bit == kLevel || bit == kDescription;
      if (!(is_text && value.is_null())) present_ |= bit;
    }
  }
  // Moves `setting` away, so the loop over its keys has to come first.
  auto text = json::Marshal(json::Value(std::move(setting)));
  if (!text) {
    error_ = util::Wrapf(text.error(), "序列化查询到的报警规则详情错误,%s", text.error());
    return;
  }
  if (auto decoded = json::Unmarshal(*text, decoded_); !decoded) error_ = decoded.error();
}

util::Status RuleSetting::ApplyTo(entity::GeneralTagTimeoutWarn& into) const {
  if (error_) return *error_;
  // Without the bits, the defaults in decoded_ would wipe what an earlier setting wrote.
  if (present_ & kRuleID) into.RuleID = decoded_.RuleID;
  if (present_ & kLevel) into.Level = decoded_.Level;
  if (present_ & kWarnType) into.WarnType = decoded_.WarnType;
  if (present_ & kDescription) into.Description = decoded_.Description;
  if (present_ & kWarnInterval) into.WarnInterval = decoded_.WarnInterval;
  if (present_ & kIsGlobal) into.IsGlobal = decoded_.IsGlobal;
  return util::Ok();
}

RuleIndex::RuleIndex(std::vector<RuleDetailOutput> rules, std::string_view settings_key) : rules_(std::move(rules)) {
  settings_.reserve(rules_.size());
  for (uint32_t position = 0; position < rules_.size(); ++position) {
    const RuleDetailOutput& rule = rules_[position];
    // Added for every rule, whatever its range type, so that one position fits both rules_ and
    // settings_.
    settings_.emplace_back(rule, settings_key);
    // The first rule to list a key keeps it: the walk would stop there.
    if (rule.ApplyRange.Type == "tableData") {
      for (const RuleTag& entry : rule.ApplyRange.RuleTag) {
        std::string key;
        // A first rule without settings still holds the key, so a later rule with a period cannot
        // take over.
        device_level_.try_emplace(std::string(JoinKey(key, entry.Data.Table.ID, entry.Data.ID, entry.ID)), position);
      }
    } else if (rule.ApplyRange.Type == "table") {
      for (const RuleTag& entry : rule.ApplyRange.RuleTag) {
        std::string key;
        model_level_.try_emplace(std::string(JoinKey(key, entry.Table.ID, entry.ID)), position);
      }
    }
  }
  for (const auto& [key, position] : model_level_) {
    GoverningSetting out;
    entity::GeneralTagTimeoutWarn record;
    ApplyNoting(settings_[position], record, out, true);
    model_governing_.emplace(key, Finish(std::move(out), std::move(record)));
  }
  // Walks the entries rather than device_level_, because the model-level lookup needs the model
  // and tag ids apart and the map holds them joined.
  for (const RuleDetailOutput& rule : rules_) {
    if (rule.ApplyRange.Type != "tableData") continue;
    for (const RuleTag& entry : rule.ApplyRange.RuleTag) {
      std::string key;
      JoinKey(key, entry.Data.Table.ID, entry.Data.ID, entry.ID);
      if (device_governing_.contains(key)) continue;
      GoverningSetting out;
      entity::GeneralTagTimeoutWarn record;
      // The first pass stored this very entry, so DeviceLevel cannot return null. After a failed
      // device-level setting the model-level one is not tried.
      if (ApplyNoting(*DeviceLevel(entry.Data.Table.ID, json::Value(entry.Data.ID), entry.ID), record, out, false) &&
          !entity::IsPresent(record)) {
        if (const RuleSetting* model_level = ModelLevel(entry.Data.Table.ID, entry.ID)) {
          // Overwrites only the keys it has: {"level":"high"} completed by {"warnInterval":30}
          // gives level "high", interval 30 and the model-level rule's id.
          ApplyNoting(*model_level, record, out, true);
        }
      }
      device_governing_.emplace(std::move(key), Finish(std::move(out), std::move(record)));
    }
  }
}

const GoverningSetting& RuleIndex::Governing(std::string_view model_id, const json::Value& device_id,
                                             std::string_view tag_id) const {
  if (device_id.is_string()) {
    auto it = device_governing_.find(ThreadKey(model_id, device_id.as_string(), tag_id));
    // A device-level hit is final even when its rule is null: any completion by the model level
    // was done in the constructor.
    if (it != device_governing_.end()) return it->second;
  }
  auto it = model_governing_.find(ThreadKey(model_id, tag_id));
  return it == model_governing_.end() ? kNoRule : it->second;
}

const RuleSetting* RuleIndex::DeviceLevel(std::string_view model_id, const json::Value& device_id,
                                          std::string_view tag_id) const {
  if (!device_id.is_string()) return nullptr;
  auto it = device_level_.find(ThreadKey(model_id, device_id.as_string(), tag_id));
  return it == device_level_.end() ? nullptr : &settings_[it->second];
}

const RuleSetting* RuleIndex::ModelLevel(std::string_view model_id, std::string_view tag_id) const {
  auto it = model_level_.find(ThreadKey(model_id, tag_id));
  return it == model_level_.end() ? nullptr : &settings_[it->second];
}

// A null `device_id` selects the model-level comparison and belongs with "table"; a device id
// belongs with "tableData". The result is a position in `rules`.
std::optional<size_t> WalkRules(const std::vector<RuleDetailOutput>& rules, std::string_view range_type,
                                std::string_view model_id, const json::Value* device_id, std::string_view tag_id) {
  for (size_t position = 0; position < rules.size(); ++position) {
    const ApplyRange& range = rules[position].ApplyRange;
    if (range.Type != range_type) continue;
    for (const RuleTag& entry : range.RuleTag) {
      const bool matches = device_id ? DeviceEntryMatches(entry, model_id, *device_id, tag_id)
                                     : ModelEntryMatches(entry, model_id, tag_id);
      if (matches) return position;
    }
  }
  return std::nullopt;
}

}  // namespace computed::supervise
