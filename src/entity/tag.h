#pragma once

// The tag (data point) definition carried by models and devices, with its
// warning settings, limit rules and display settings.

#include <cstdint>
#include <optional>
#include <string>

#include "json/fields.h"

namespace computed::entity {

// A tag's own setting for one kind of supervision (no data, or the same
// value, for a period). Every key is always written.
struct GeneralTagTimeoutWarn {
  std::string RuleID;        // the warning rule that supplied the setting
  std::string Level;
  json::Value WarnType;
  std::string Description;
  json::Value WarnInterval;  // the period; null means there is no setting
  json::Value IsGlobal;      // set when inherited from a global rule
};

// A setting counts exactly when it has a period.
bool IsPresent(const GeneralTagTimeoutWarn& warn);

// The four limits of a tag, lowest to highest, with their settings. Every
// key is always written.
struct Rules {
  json::Value Llow;
  json::Value Low;
  json::Value Hhigh;
  json::Value High;
  std::optional<json::Object> LlowSetting;
  std::optional<json::Object> LowSetting;
  std::optional<json::Object> HhighSetting;
  std::optional<json::Object> HighSetting;
  std::optional<json::Object> GlobalSetting;
};

// Rules count as set when at least one limit is given.
bool IsSet(const Rules& rules);

struct ShowSetting {
  std::string Unit;
  double Fixed = 0;
  std::string Policy;
};

struct ShowInTableSetting {
  bool ShowInTable = false;
  json::Value FreshInterval;
  std::optional<json::Object> Tag;  // written as "fieldSchema"
};

// Keys up to "fixed" are left out when empty; the settings from
// "timeoutWarn" on are always written.
struct Tag {
  std::string ID;  // the key of the tag's values in a message's fields
  std::string DataType;
  std::string Type;  // "input", "compute", "mapping", ...
  json::Value Value;  // the constant of an "input" tag
  std::string Name;
  std::string Policy;
  std::string GroupName;
  std::string Unit;
  std::optional<json::Object> Logic;  // logic of a "compute" tag
  std::string FormulaLogic;           // formula of a "compute" tag
  std::string StatsMethod;
  std::string StatsTag;
  std::string StatsInterval;
  std::optional<json::Object> Mapping;
  entity::Rules Rules;
  std::string IntervalType;
  json::Value Interval;
  std::optional<json::Object> StartTime;
  json::Value StatsVal;
  std::optional<json::Object> EndTime;
  bool NotExtend = false;  // a "mapping" tag does not take over its source
  bool Filterfl = false;
  json::Value Total;
  json::Value TimeBase;
  json::Value Filter;
  json::Value Fixed;  // decimal places of the tag's values
  GeneralTagTimeoutWarn TimeoutWarn;
  GeneralTagTimeoutWarn SameValueWarn;
  entity::ShowSetting ShowSetting;
  int64_t Timeout = 0;
  int64_t Time = 0;
  std::string JSLogic;
  std::string Remark;
  json::Value Itemid;
  entity::ShowInTableSetting ShowInTableSetting;
  std::string ValFormat;
};

const json::FieldTable<GeneralTagTimeoutWarn>& JsonFields(const GeneralTagTimeoutWarn*);
const json::FieldTable<Rules>& JsonFields(const Rules*);
const json::FieldTable<ShowSetting>& JsonFields(const ShowSetting*);
const json::FieldTable<ShowInTableSetting>& JsonFields(const ShowInTableSetting*);
const json::FieldTable<Tag>& JsonFields(const Tag*);

}  // namespace computed::entity
