#pragma once

// The "warning" part of a project's settings and the two delivery flags a
// warning type gives.

#include <optional>
#include <string>
#include <vector>

#include "json/fields.h"
#include "json/value.h"

namespace computed::supervise {

struct WarningKind {
  std::string ID;
  std::string Name;
  bool Alert = false;
  bool Handle = false;
};

struct WarningSetting {
  std::optional<json::Object> WarnTag;
  std::string Audio;
  std::vector<supervise::WarningKind> WarningKind;
  bool ShowRecovery = false;
  bool ShowAll = false;
  json::Value AlarmSound;
  json::Value AlarmCard;
  json::Value WarningFilter;
};

const json::FieldTable<WarningKind>& JsonFields(const WarningKind*);
const json::FieldTable<WarningSetting>& JsonFields(const WarningSetting*);

struct DeliveryFlags {
  bool handle = false;
  bool alert = false;
};

// The flags of warning type `warn_type` (a text, or a list whose last
// element naming a known kind decides) among `kinds`
// (`mergeWarnTypeAndSetting`).
DeliveryFlags MergeWarnTypeAndSetting(const json::Value& warn_type, const std::vector<WarningKind>& kinds);

}  // namespace computed::supervise
