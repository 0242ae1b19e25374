/*
 * Builds the key tables through which a device record and its settings are read from and written
 * to JSON. The outer table reaches the settings through "_settings", and the settings in turn hold
 * the computed, device and warning sections, whose own tables are defined with those types. Keys
 * are written in table order, so moving an entry changes the written text.
 */
#include "entity/device.h"

namespace computed::entity {
namespace {
// Drops false, empty text, null and empty lists, but not a nested record. A zero held as a JSON
// value is not empty either, so "tags":0 survives a round trip.
constexpr auto kOmit = json::kOmitEmpty;
}  // namespace

const json::FieldTable<TableDataSettingsStruct>& JsonFields(const TableDataSettingsStruct*) {
  using S = TableDataSettingsStruct;
  // The quoted text decides the JSON key, not the member's name: Offined goes under "offlined" and
  // User under "users".
  static const json::FieldTable<S> table("TableDataSettingsStruct", {
      json::Field<&S::Computed>("computed", kOmit),
      json::Field<&S::Custom>("custom", kOmit),
      json::Field<&S::DepartmentIds>("departmentIds", kOmit),
      json::Field<&S::Department>("department", kOmit),
      json::Field<&S::UserIds>("userIds", kOmit),
      json::Field<&S::User>("users", kOmit),
      json::Field<&S::Device>("device", kOmit),
      json::Field<&S::Focus>("focus", kOmit),
      json::Field<&S::Online>("online", kOmit),
      json::Field<&S::Disable>("disable", kOmit),
      json::Field<&S::Hkvideo>("hkvideo", kOmit),
      json::Field<&S::Offined>("offlined", kOmit),
      json::Field<&S::Warning>("warning", kOmit),
      json::Field<&S::Dashboard>("dashboard", kOmit),
      json::Field<&S::Gis>("gis", kOmit),
      json::Field<&S::TimeoutTime>("timeoutTime", kOmit),
      json::Field<&S::ConnectTime>("connectTime", kOmit),
      json::Field<&S::ModifyTime>("modifyTime", kOmit),
      json::Field<&S::Status>("status", kOmit),
      json::Field<&S::Type>("type", kOmit),
      json::Field<&S::Extra>("extra", kOmit),
      json::Field<&S::Tags>("tags", kOmit),
      json::Field<&S::HasChild>("hasChild", kOmit),
      json::Field<&S::Remark>("remark", kOmit),
      json::Field<&S::Network>("network", kOmit),
      json::Field<&S::Off>("off", kOmit),
  });
  return table;
}

const json::FieldTable<TableFunctionDataSchemaStruct>& JsonFields(const TableFunctionDataSchemaStruct*) {
  using D = TableFunctionDataSchemaStruct;
  // The model ID has the key "_table" here, not "tableId" as in the data message.
  static const json::FieldTable<D> table("TableFunctionDataSchemaStruct", {
      json::Field<&D::ID>("id", kOmit),
      json::Field<&D::Name>("name", kOmit),
      json::Field<&D::CreateTime>("createTime", kOmit),
      json::Field<&D::Creator>("creator", kOmit),
      json::Field<&D::Function>("function", kOmit),
      json::Field<&D::Settings>("_settings", kOmit),
      json::Field<&D::Parent>("_parent", kOmit),
      json::Field<&D::Child>("_child", kOmit),
      json::Field<&D::HasChild>("_hasChild", kOmit),
      json::Field<&D::TableID>("_table", kOmit),
      json::Field<&D::DepartmentMerge>("_department", kOmit),
      json::Field<&D::DeptTableAndFieldMerge>("_deptTableAndField", kOmit),
  });
  return table;
}

}  // namespace computed::entity
