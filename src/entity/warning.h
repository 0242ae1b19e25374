#pragma once

// The warning record this service publishes, and the project settings whose
// "warning" part says how warnings are delivered.

#include <cstdint>
#include <optional>
#include <string>

#include "json/fields.h"

namespace computed::entity {

// Every key is always written.
struct WarningSendMessage {
  json::Value Id;
  std::string MainType;
  json::Value Type;
  std::string Status;
  std::string Processed;
  json::Value Parent;
  std::string Desc;
  std::string Level;
  json::Value Department;
  json::Value Fields;
  json::Value Table;
  json::Value TableData;
  std::string RuleID;
  json::Value Time;
  int64_t Interval = 0;
  std::string Uid;
  bool Handle = false;
  bool Alert = false;
  std::optional<json::Object> Other;
  json::Value Driver;
  std::optional<json::Object> WarnTag;
  std::string Audio;
  json::Value TimesOfPlay;
};

// A project's settings; only the warning part is used here, the other
// settings are not kept.
struct SettingSchema {
  std::optional<json::Object> Warning;
};

const json::FieldTable<WarningSendMessage>& JsonFields(const WarningSendMessage*);
const json::FieldTable<SettingSchema>& JsonFields(const SettingSchema*);

}  // namespace computed::entity
