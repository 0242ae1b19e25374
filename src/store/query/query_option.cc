/*
 * Describes how query options are written as JSON and builds the include-only projections that go
 * into them.
 */
#include "store/query/query_option.h"

namespace computed::store {

const json::FieldTable<QueryOption>& JsonFields(const QueryOption*) {
  using json::Field;
  using json::kOmitEmpty;
  // Built on the first call and shared by later ones; initialisation of a local static is
  // thread-safe. Keys are written in the order listed here, which the tests compare exactly.
  static const json::FieldTable<QueryOption> table("QueryOption", {
      Field<&QueryOption::Limit>("limit", kOmitEmpty),
      Field<&QueryOption::Skip>("skip", kOmitEmpty),
      Field<&QueryOption::Sort>("sort", kOmitEmpty),
      Field<&QueryOption::Filter>("filter", kOmitEmpty),
      Field<&QueryOption::WithCount>("withCount", kOmitEmpty),
      Field<&QueryOption::Project>("project", kOmitEmpty),
      Field<&QueryOption::GroupBy>("groupBy", kOmitEmpty),
      Field<&QueryOption::GroupFields>("groupFields", kOmitEmpty),
      Field<&QueryOption::WithoutBody>("withoutBody", kOmitEmpty),
      Field<&QueryOption::WithTags>("withTags", kOmitEmpty),
      Field<&QueryOption::Distinct>("distinct", kOmitEmpty),
  });
  return table;
}

json::Object Projection(const std::vector<std::string>& columns) {
  json::Object projection;
  // A column named twice ends up as one key; 1.0 is written as 1.
  for (const auto& column : columns) projection.insert_or_assign(column, json::Value(1.0));
  return projection;
}

}  // namespace computed::store
