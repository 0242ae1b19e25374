/*
 * Builds the table that ties the members of SystemVariable to their JSON keys, once on the first
 * call; the unnamed pointer parameter is never read and only selects the overload by type.
 */
#include "expr/template/record_source.h"

namespace computed::expr::tmpl {

const json::FieldTable<SystemVariable>& JsonFields(const SystemVariable*) {
  static const json::FieldTable<SystemVariable> table("SystemVariable", {
      json::Field<&SystemVariable::ID>("id"),
      json::Field<&SystemVariable::Name>("name"),
      json::Field<&SystemVariable::Type>("type"),
      json::Field<&SystemVariable::Uid>("uid"),
      json::Field<&SystemVariable::Value>("value"),
      json::Field<&SystemVariable::CreateTime>("createTime"),
      json::Field<&SystemVariable::Catalog>("catalog"),
  });
  return table;
}

}  // namespace computed::expr::tmpl
