#pragma once

// The model record: the template of a kind of device, with its tags. The
// dashboard and catalogue records inside it are kept as they come.

#include <optional>
#include <string>
#include <vector>

#include "entity/sections.h"
#include "entity/user.h"
#include "json/fields.h"

namespace computed::entity {

// Every key is left out when empty; nested records are always written.
struct TableFunctionSchemaStruct {
  std::string ID;
  std::string Title;
  std::optional<json::Object> SyncSettings;
  std::optional<json::Object> Schema;
  std::optional<json::Object> Permission;
  std::vector<std::string> DashboardIds;
  std::vector<json::Value> Dashboard;
  std::vector<std::optional<json::Object>> ErrorNotice;
  std::vector<std::optional<json::Object>> MutualRules;
  std::string CreateTime;
  std::optional<UserSchema> Creator;
  std::vector<std::string> Function;
  json::Value Catalog;  // a catalogue record, or null
  std::optional<json::Object> DefaultProperties;
  std::optional<double> Order;
  std::string ShowField;
  std::string Icon;
  std::optional<json::Object> Draft;
  std::string SchemaKey;
  std::vector<std::string> Type;
  std::vector<std::string> Tag;
  WarningRule Warning;
  std::optional<json::Object> Table;
  std::optional<json::Object> Gis;
  std::optional<json::Object> Custom;
  std::string Kind;
  std::optional<json::Object> Data;
  std::optional<json::Object> Style;
  entity::Computed Computed;  // the model's computed tags
  entity::Device Device;      // the model's driver-fed tags and acquisition settings
  std::optional<json::Object> BaseModel;
  std::optional<json::Object> Extra;
  std::vector<std::optional<json::Object>> Devices;
};

// The head of a model record. Every key is left out when empty.
struct TableSchema {
  std::string ID;
  std::string Title;
  std::optional<json::Object> Schema;
  std::optional<json::Object> Permission;
  std::vector<std::string> DashboardIds;
  std::vector<json::Value> Dashboard;
  std::string CreateTime;
  std::optional<UserSchema> Creator;
  std::vector<std::string> Function;
  json::Value Catalog;  // a catalogue record, or null
  std::optional<json::Object> DefaultProperties;
  std::optional<double> Order;
  std::string ShowField;
  std::string Icon;
  std::optional<json::Object> Draft;
  json::Value DataSource;  // a data-source description, or null
};

const json::FieldTable<TableFunctionSchemaStruct>& JsonFields(const TableFunctionSchemaStruct*);
const json::FieldTable<TableSchema>& JsonFields(const TableSchema*);

}  // namespace computed::entity
