// libFuzzer target for the decoding of the platform's records from arbitrary
// JSON, as the caches and the supervision read them from Redis and the
// platform, and for what is built on the decoded records: the tag merge, the
// index of warning rules and the delivery flags of the project's settings.
//
// The input is a JSON text for the records, then optionally a NUL byte and
// the JSON text of a rule list as the rule service answers it. Beside the
// sanitizers' checks it holds the code to these properties:
//   - a record that decodes is written, and what is written decodes again
//     and is written the same (writing is a fixed point);
//   - a tag merged with itself, or with an empty device tag, is itself;
//   - the rule index gives, for every tag its rules list, what the walk over
//     the list in the rule service's order gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/tag_merge.h"
#include "convert/copy.h"
#include "entity/data_message.h"
#include "entity/device.h"
#include "entity/model.h"
#include "entity/tag.h"
#include "entity/user.h"
#include "entity/warning.h"
#include "json/fields.h"
#include "json/writer.h"
#include "supervise/rule_index.h"
#include "supervise/warning_setting.h"

namespace {

using namespace computed;

template <class R>
std::string Written(const R& record) {
  auto text = json::Marshal(record);
  return text ? *text : std::string();
}

// Decodes `text` as R; when that works and the record can be written, the
// written text must decode again to a record written the same.
template <class R>
std::optional<R> Decoded(std::string_view text) {
  R record{};
  if (!json::Unmarshal(text, record)) return std::nullopt;
  auto written = json::Marshal(record);
  if (!written) return record;  // for example a number too large to be written
  R again{};
  if (!json::Unmarshal(*written, again)) std::abort();
  auto rewritten = json::Marshal(again);
  if (!rewritten || *rewritten != *written) std::abort();
  return record;
}

void CheckTagMerge(const entity::Tag& tag) {
  const std::string written = Written(tag);
  if (Written(cache::MergeTag(tag, tag)) != written) std::abort();
  if (Written(cache::MergeTag(tag, entity::Tag{})) != written) std::abort();
  (void)cache::MergeTag(entity::Tag{}, tag);
}

// What the index answers, worked out by walking the list as the rule
// service gave it: the device-level rule, completed by the model-level one
// when it gave no period.
supervise::GoverningSetting Walked(const std::vector<supervise::RuleDetailOutput>& rules, std::string_view key,
                                   std::string_view model_id, const json::Value& device_id, std::string_view tag_id) {
  supervise::GoverningSetting out;
  entity::GeneralTagTimeoutWarn record;
  if (auto device = supervise::WalkRules(rules, "tableData", model_id, &device_id, tag_id)) {
    if (auto applied = supervise::RuleSetting(rules[*device], key).ApplyTo(record); !applied) {
      out.error = applied.error();
      return out;
    }
  }
  if (!entity::IsPresent(record)) {
    if (auto model = supervise::WalkRules(rules, "table", model_id, nullptr, tag_id)) {
      if (auto applied = supervise::RuleSetting(rules[*model], key).ApplyTo(record); !applied) {
        out.error = applied.error();
        out.model_level_error = true;
        return out;
      }
    }
  }
  if (entity::IsPresent(record)) out.rule = std::make_shared<const entity::GeneralTagTimeoutWarn>(record);
  return out;
}

void CheckSame(const supervise::GoverningSetting& indexed, const supervise::GoverningSetting& walked) {
  if (indexed.error.has_value() != walked.error.has_value()) std::abort();
  if (indexed.error) {
    if (indexed.model_level_error != walked.model_level_error) std::abort();
    return;
  }
  if ((indexed.rule == nullptr) != (walked.rule == nullptr)) std::abort();
  if (indexed.rule && Written(*indexed.rule) != Written(*walked.rule)) std::abort();
}

void CheckRuleIndex(const std::vector<supervise::RuleDetailOutput>& rules) {
  for (std::string_view key : {supervise::kTimeoutSettingsKey, supervise::kSameValueSettingsKey}) {
    supervise::RuleIndex index(rules, key);
    for (const auto& rule : rules) {
      for (const auto& entry : rule.ApplyRange.RuleTag) {
        const json::Value device(entry.Data.ID);
        CheckSame(index.Governing(entry.Data.Table.ID, device, entry.ID),
                  Walked(rules, key, entry.Data.Table.ID, device, entry.ID));
        CheckSame(index.Governing(entry.Table.ID, device, entry.ID),
                  Walked(rules, key, entry.Table.ID, device, entry.ID));
        // A device id that is not a text matches no device-level entry.
        const json::Value number(1.0);
        CheckSame(index.Governing(entry.Table.ID, number, entry.ID), Walked(rules, key, entry.Table.ID, number, entry.ID));
      }
    }
  }
}

// The supervision's reading of the settings: the "warning" part copied into
// WarningSetting, and the flags of a warning type among its kinds.
void CheckSettings(const entity::SettingSchema& settings, const json::Value& warn_type) {
  supervise::WarningSetting warning;
  if (!convert::CopyByJson(&warning, &settings.Warning)) return;
  (void)supervise::MergeWarnTypeAndSetting(warn_type, warning.WarningKind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const size_t separator = input.find('\0');
  const std::string_view records = input.substr(0, separator);

  (void)Decoded<entity::DataMessage>(records);
  (void)Decoded<entity::TableSchema>(records);
  (void)Decoded<entity::UserSchema>(records);
  (void)Decoded<entity::DeptSchema>(records);
  if (auto model = Decoded<entity::TableFunctionSchemaStruct>(records)) {
    for (const auto& tag : model->Computed.Tags) CheckTagMerge(tag);
    for (const auto& tag : model->Device.Tags) CheckTagMerge(tag);
  }
  if (auto device = Decoded<entity::TableFunctionDataSchemaStruct>(records)) {
    for (const auto& tag : device->Settings.Computed.Tags) CheckTagMerge(tag);
    for (const auto& tag : device->Settings.Device.Tags) CheckTagMerge(tag);
  }
  json::Value warn_type;
  if (auto tag = Decoded<entity::Tag>(records)) {
    CheckTagMerge(*tag);
    warn_type = tag->TimeoutWarn.WarnType;
  }
  if (auto settings = Decoded<entity::SettingSchema>(records)) CheckSettings(*settings, warn_type);

  if (separator != std::string_view::npos) {
    if (auto rules = Decoded<std::vector<supervise::RuleDetailOutput>>(input.substr(separator + 1))) {
      CheckRuleIndex(*rules);
    }
  }
  return 0;
}
