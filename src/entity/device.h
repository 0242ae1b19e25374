#pragma once

// The device record: one asset of a model, with its own settings and tag
// overrides.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "entity/sections.h"
#include "entity/user.h"
#include "json/fields.h"

namespace computed::entity {

// A device's settings. Every key is left out when empty; nested records are
// always written.
struct TableDataSettingsStruct {
  entity::Computed Computed;  // the device's own computed tags
  std::optional<json::Object> Custom;
  std::vector<std::string> DepartmentIds;
  std::vector<DeptSchema> Department;
  std::vector<std::string> UserIds;
  std::vector<UserSchema> User;
  entity::Device Device;  // driver-fed tag overrides and acquisition settings
  bool Focus = false;
  bool Online = false;
  bool Disable = false;
  std::optional<json::Object> Hkvideo;
  bool Offined = false;  // written as "offlined"
  WarningRule Warning;
  std::optional<json::Object> Dashboard;
  std::optional<json::Object> Gis;
  std::string TimeoutTime;
  std::string ConnectTime;
  std::string ModifyTime;
  std::string Status;
  std::string Type;
  std::optional<json::Object> Extra;
  json::Value Tags;
  bool HasChild = false;
  std::string Remark;
  std::optional<json::Object> Network;
  bool Off = false;
};

// Every key is left out when empty; the settings are always written. Its
// JSON form, read back as an object, gives a device's node properties.
struct TableFunctionDataSchemaStruct {
  json::Value ID;
  std::string Name;
  std::string CreateTime;
  std::optional<UserSchema> Creator;
  std::vector<std::string> Function;
  TableDataSettingsStruct Settings;
  std::vector<json::Value> Parent;
  std::vector<json::Value> Child;
  bool HasChild = false;
  std::string TableID;
  std::optional<json::Object> DepartmentMerge;
  std::map<std::string, std::string> DeptTableAndFieldMerge;
};

const json::FieldTable<TableDataSettingsStruct>& JsonFields(const TableDataSettingsStruct*);
const json::FieldTable<TableFunctionDataSchemaStruct>& JsonFields(const TableFunctionDataSchemaStruct*);

}  // namespace computed::entity
