/*
 * Ties the keys of a model record to its members, once for the full record and once for its head.
 * The JSON code reaches either table through the JsonFields overload for that type. Unknown keys
 * are dropped on reading, so a full record read as a TableSchema and written back loses its tags,
 * device section and whatever else the head has no entry for.
 */
#include "entity/model.h"

namespace computed::entity {
namespace {
// An optional number is empty only when absent: "order":0 is kept, while "creator":null is left
// out.
constexpr auto kOmit = json::kOmitEmpty;
}  // namespace

const json::FieldTable<TableFunctionSchemaStruct>& JsonFields(const TableFunctionSchemaStruct*) {
  using M = TableFunctionSchemaStruct;
  // Warning, Computed and Device are plain records, so they appear even in an empty model. A list
  // is judged by its own length, not by its elements: "errorNotice":[null,{}] is kept whole.
  static const json::FieldTable<M> table("TableFunctionSchemaStruct", {
      json::Field<&M::ID>("id", kOmit),
      json::Field<&M::Title>("title", kOmit),
      json::Field<&M::SyncSettings>("syncSettings", kOmit),
      json::Field<&M::Schema>("schema", kOmit),
      json::Field<&M::Permission>("permission", kOmit),
      json::Field<&M::DashboardIds>("dashboardIds", kOmit),
      json::Field<&M::Dashboard>("dashboard", kOmit),
      json::Field<&M::ErrorNotice>("errorNotice", kOmit),
      json::Field<&M::MutualRules>("mutualRules", kOmit),
      json::Field<&M::CreateTime>("createTime", kOmit),
      json::Field<&M::Creator>("creator", kOmit),
      json::Field<&M::Function>("function", kOmit),
      json::Field<&M::Catalog>("catalog", kOmit),
      json::Field<&M::DefaultProperties>("defaultProperties", kOmit),
      json::Field<&M::Order>("order", kOmit),
      json::Field<&M::ShowField>("showField", kOmit),
      json::Field<&M::Icon>("icon", kOmit),
      json::Field<&M::Draft>("draft", kOmit),
      json::Field<&M::SchemaKey>("schemaKey", kOmit),
      json::Field<&M::Type>("type", kOmit),
      json::Field<&M::Tag>("tag", kOmit),
      json::Field<&M::Warning>("warning", kOmit),
      json::Field<&M::Table>("table", kOmit),
      json::Field<&M::Gis>("gis", kOmit),
      json::Field<&M::Custom>("custom", kOmit),
      json::Field<&M::Kind>("kind", kOmit),
      json::Field<&M::Data>("data", kOmit),
      json::Field<&M::Style>("style", kOmit),
      json::Field<&M::Computed>("computed", kOmit),
      json::Field<&M::Device>("device", kOmit),
      json::Field<&M::BaseModel>("baseModel", kOmit),
      json::Field<&M::Extra>("extra", kOmit),
      json::Field<&M::Devices>("devices", kOmit),
  });
  return table;
}

const json::FieldTable<TableSchema>& JsonFields(const TableSchema*) {
  using S = TableSchema;
  // Fifteen of these sixteen keys are also in the full record's table; only "dataSource" is extra.
  // A key renamed in one table needs the same change in the other if both are to read the same
  // text.
  static const json::FieldTable<S> table("TableSchema", {
      json::Field<&S::ID>("id", kOmit),
      json::Field<&S::Title>("title", kOmit),
      json::Field<&S::Schema>("schema", kOmit),
      json::Field<&S::Permission>("permission", kOmit),
      json::Field<&S::DashboardIds>("dashboardIds", kOmit),
      json::Field<&S::Dashboard>("dashboard", kOmit),
      json::Field<&S::CreateTime>("createTime", kOmit),
      json::Field<&S::Creator>("creator", kOmit),
      json::Field<&S::Function>("function", kOmit),
      json::Field<&S::Catalog>("catalog", kOmit),
      json::Field<&S::DefaultProperties>("defaultProperties", kOmit),
      json::Field<&S::Order>("order", kOmit),
      json::Field<&S::ShowField>("showField", kOmit),
      json::Field<&S::Icon>("icon", kOmit),
      json::Field<&S::Draft>("draft", kOmit),
      json::Field<&S::DataSource>("dataSource", kOmit),
  });
  return table;
}

}  // namespace computed::entity
