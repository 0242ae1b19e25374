#pragma once

// Column descriptions of a model and the departments of a device, read from
// the model's schema.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expr/template/record_source.h"
#include "json/fields.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::expr::tmpl {

struct ExcelColNameTypeExt {
  std::string Name;
  std::string DataType;
  std::string FieldType;
  bool Required = false;
  std::string RelateTo;
  std::string DbType;
  std::string Format;
  std::string Layout;
  std::string RelateName;
  std::string SpecialObj;
  bool Unique = false;
  bool IsForeign = false;
  std::string RelateField;
  std::optional<std::vector<std::string>> Enum1;
  std::optional<std::vector<std::string>> Enum_title1;
};

const json::FieldTable<ExcelColNameTypeExt>& JsonFields(const ExcelColNameTypeExt*);

// The column descriptions of the model's schema properties, by column key.
util::Result<std::map<std::string, ExcelColNameTypeExt>> GetTableSchemaColsNameMap(const util::Context& ctx,
                                                                                   RecordSource* records,
                                                                                   std::string_view project,
                                                                                   std::string_view model_id);

// The department IDs held by the device's department field: empty when the
// device has no such field or its value is not a list, absent when the list
// holds no usable text.
util::Result<std::optional<std::vector<std::string>>> GetDeptRelateFieldList(const util::Context& ctx,
                                                                             RecordSource* records,
                                                                             std::string_view project,
                                                                             std::string_view model_id,
                                                                             std::string_view device_id);

}  // namespace computed::expr::tmpl
