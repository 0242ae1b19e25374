/*
 * Turns the schema of a model into column descriptions and uses them to find which field of a
 * device holds its departments. The schema reader fetches the model through the record source and
 * builds one description for each usable property, leaving relation details to a helper. The
 * department lookup reads the device first, then the schema, and matches device fields to columns
 * by column key. Missing pieces of a schema give fewer or emptier columns, while a null source or
 * a failed read is an error.
 */
#include "expr/template/department.h"

#include <algorithm>
#include <cctype>

#include "convert/formatx.h"
#include "log/logger.h"
#include "util/format.h"

namespace computed::expr::tmpl {

// The unnamed pointer only selects this overload. The table is built on the first call and shared
// by later ones.
const json::FieldTable<ExcelColNameTypeExt>& JsonFields(const ExcelColNameTypeExt*) {
  static const json::FieldTable<ExcelColNameTypeExt> table("ExcelColNameTypeExt", {
      json::Field<&ExcelColNameTypeExt::Name>("name"),
      json::Field<&ExcelColNameTypeExt::DataType>("type"),
      json::Field<&ExcelColNameTypeExt::FieldType>("fieldType"),
      json::Field<&ExcelColNameTypeExt::Required>("required"),
      json::Field<&ExcelColNameTypeExt::RelateTo>("relateTo"),
      json::Field<&ExcelColNameTypeExt::DbType>("dbType"),
      json::Field<&ExcelColNameTypeExt::Format>("format"),
      json::Field<&ExcelColNameTypeExt::Layout>("layout"),
      json::Field<&ExcelColNameTypeExt::RelateName>("relateName"),
      json::Field<&ExcelColNameTypeExt::SpecialObj>("specialObj"),
      json::Field<&ExcelColNameTypeExt::Unique>("unique"),
      json::Field<&ExcelColNameTypeExt::IsForeign>("isForeign"),
      json::Field<&ExcelColNameTypeExt::RelateField>("relateField"),
      json::Field<&ExcelColNameTypeExt::Enum1>("enum1"),
      json::Field<&ExcelColNameTypeExt::Enum_title1>("enum_title1"),
  });
  return table;
}

namespace {

// Maps a `relateTo` name to the short name stored in the column and to the field used as its
// `RelateName`.
struct Relation {
  std::string_view relate_to;
  std::string_view short_name;
  std::string_view name_field;
};

constexpr Relation kRelations[] = {
    {"Node", "node", "name"}, {"Model", "model", "name"}, {"User", "user", "name"},
    {"Department", "dept", "name"}, {"Role", "role", "name"}, {"Warning", "warning", "desc"},
};

// The text member `key` of `object`; empty when absent or not a text.
std::string TextOf(const json::Value& object, std::string_view key) {
  const json::Value* value = object.Find(key);
  const std::string* text = value == nullptr ? nullptr : value->get_if<std::string>();
  return text == nullptr ? std::string() : *text;
}

// Tells a present but empty text from an absent one, which TextOf alone can't do; callers use it
// to choose between a member and its fallback.
bool HasText(const json::Value& object, std::string_view key) {
  const json::Value* value = object.Find(key);
  return value != nullptr && value->is_string();
}

// Taking each byte as unsigned char matters: std::tolower is undefined for negative values, which
// the bytes of non-ASCII text can be when char is signed.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Absent means the member is missing or is not a list; otherwise the converter decides the result.
std::optional<std::vector<std::string>> TextList(const json::Value& object, std::string_view key) {
  const json::Value* value = object.Find(key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  return convert::InterfaceListToStringList(value->as_array());
}

// Tries three forms in order, and the first that fits wins: a text `relateTo`, an object `relate`,
// then a plain `fieldType`. A `relateTo` of "Department" gives RelateTo "dept", RelateName "name"
// and FieldType "department".
void DescribeRelation(const json::Value& property, ExcelColNameTypeExt& column) {
  if (HasText(property, "relateTo")) {
    std::string relate_to = TextOf(property, "relateTo");
    for (const Relation& relation : kRelations) {
      if (relation.relate_to == relate_to) {
        column.RelateTo = relation.short_name;
        column.RelateName = relation.name_field;
      }
    }
    // Set for names outside the table too: "Site" gives FieldType "site" and leaves RelateTo
    // empty.
    column.FieldType = Lower(relate_to);
    return;
  }
  const json::Value* relate = property.Find("relate");
  if (relate != nullptr && relate->is_object()) {
    column.RelateTo = column.FieldType = TextOf(*relate, "id");
    std::string first_key;
    if (const json::Value* fields = relate->Find("fields"); fields != nullptr && fields->is_array()) {
      for (const json::Value& field : fields->as_array()) {
        if (!field.is_object() || !HasText(field, "key")) continue;
        // Each usable key overwrites the one before, while `first_key` keeps the first non-empty
        // one. Keys "a" and "b" give RelateField "b" and, without a text `relateName`, RelateName
        // "a".
        column.RelateField = TextOf(field, "key");
        if (first_key.empty()) first_key = column.RelateField;
      }
    }
    column.RelateName = HasText(*relate, "relateName") ? TextOf(*relate, "relateName") : first_key;
    return;
  }
  column.SpecialObj = TextOf(property, "fieldType");
}

}  // namespace

util::Result<std::map<std::string, ExcelColNameTypeExt>> GetTableSchemaColsNameMap(const util::Context& ctx,
                                                                                    RecordSource* records,
                                                                                    std::string_view project,
                                                                                    std::string_view model_id) {
  if (records == nullptr) return util::Errorf("no record source for model %s", model_id);
  util::Result<json::Value> model = records->Model(ctx, project, model_id);
  if (!model) return model.error();
  std::map<std::string, ExcelColNameTypeExt> columns;
  const json::Value* schema = model->Find("schema");
  const json::Value* properties = schema == nullptr ? nullptr : schema->Find("properties");
  // A model without schema properties has no columns, which is a valid empty result and not an
  // error.
  if (properties == nullptr || !properties->is_object()) return columns;
  for (const auto& [key, property] : properties->as_object()) {
    // A property without a text `type` gets no column, so a device field of that key is later
    // passed over.
    if (!property.is_object() || !HasText(property, "type")) continue;
    ExcelColNameTypeExt column;
    column.Name = key;
    column.DataType = TextOf(property, "type");
    if (const json::Value* need = property.Find("need"); need != nullptr && need->is_bool()) {
      column.Required = need->as_bool();
    }
    // Only these two types get relation details, so only they can be recognised as department
    // columns by GetDeptRelateFieldList.
    if (column.DataType == "array" || column.DataType == "object") {
      DescribeRelation(property, column);
    } else if (column.DataType == "number") {
      column.DbType = TextOf(property, "dbType");
    } else if (column.DataType == "string") {
      column.Format = TextOf(property, "format");
      if (column.Format == "custom") column.Layout = TextOf(property, "layout");
      column.FieldType = TextOf(property, "fieldType");
      if (column.FieldType == "select") {
        column.Enum1 = TextList(property, "enum1");
        column.Enum_title1 = TextList(property, "enum_title1");
      }
    }
    const json::Value* unique = property.Find("unique");
    column.Unique = unique != nullptr && unique->is_bool() && unique->as_bool();
    column.IsForeign = true;
    // The map key may differ from `Name`: property "p1" with key "dept_id" is stored under
    // "dept_id" with Name "p1". If two properties share a key, the later one replaces the earlier.
    std::string column_key = HasText(property, "key") ? TextOf(property, "key") : key;
    columns[column_key] = std::move(column);
  }
  return columns;
}

// Walks the device's fields, not the columns, and stops at the first one whose column relates to
// "dept". The result has two levels: an error when a read fails, and inside it an optional list,
// where an empty list and an absent one mean different things.
util::Result<std::optional<std::vector<std::string>>> GetDeptRelateFieldList(
    const util::Context& ctx, RecordSource* records, std::string_view project, std::string_view model_id,
    std::string_view device_id) {
  if (records == nullptr) return util::Errorf("no record source for model %s", model_id);
  util::Result<json::Value> device = records->Device(ctx, project, model_id, device_id);
  if (!device) {
    return util::Wrapf(device.error(), "获取当前模型(%s)的资产(%s)失败:%s", model_id, device_id, device.error());
  }
  auto columns = GetTableSchemaColsNameMap(ctx, records, project, model_id);
  if (!columns) {
    util::Error error =
        util::Wrapf(columns.error(), "工作表(%s)中解析工作表字段失败:%s", model_id, columns.error());
    log::WithContext(ctx).Errorf("%s", error.Text());
    return error;
  }
  std::vector<std::string> empty;
  if (!device->is_object()) return std::optional(empty);
  // With several department fields the first in key order is used.
  for (const auto& [field, value] : device->as_object()) {
    auto column = columns->find(field);
    if (column == columns->end()) continue;
    // Either form of relation counts: RelateTo is "dept" for a `relateTo` of "Department" or a
    // `relate` id of "dept", and RelateField is "dept" when the `relate` fields give that key.
    if (column->second.RelateTo != "dept" && column->second.RelateField != "dept") continue;
    // The first department field decides the result even when its value is not a list; later ones
    // are not tried.
    if (!value.is_array()) return std::optional(empty);
    return convert::InterfaceListToStringList(value.as_array());
  }
  return std::optional(empty);
}

}  // namespace computed::expr::tmpl
