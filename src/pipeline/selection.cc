/*
 * Decides what a computed tag evaluates, which names that logic reads and whether a message's
 * fields trigger it. SelectLogic picks one logic, ExtractVariables lists its names, and
 * WalkTrigger goes through the tag names in order, collecting latest values until it meets a field
 * of the message. The decimal places pass from one walk to the next through `tag_fix`, and
 * ResultPlaces falls back on them. Logic holds pointers and views into the tag, which must
 * therefore outlive it.
 */
#include "pipeline/selection.h"

#include "convert/jsonlogic_vars.h"
#include "convert/numberx.h"
#include "convert/formatx.h"
#include "expr/template/find_variable_name.h"
#include "expr/template/parser.h"
#include "pipeline/resolution.h"

namespace computed::pipeline {
namespace {

constexpr std::string_view kNodePrefix = "#$tableData";
constexpr std::string_view kNodeDotted = "#$tableData.";
constexpr std::string_view kSystemVariablePrefix = "#$systemVariables";

std::string RemoveAll(std::string_view text, std::string_view piece) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0;;) {
    size_t found = text.find(piece, at);
    // With no further match the count is huge, and substr cuts it to the rest of the text.
    out.append(text.substr(at, found - at));
    if (found == std::string_view::npos) return out;
    at = found + piece.size();
  }
}

// Null when the key is missing or its value is not text. The pointer is into `object`.
const std::string* TextMember(const json::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : it->second.get_if<std::string>();
}

}  // namespace

std::optional<Logic> SelectLogic(const entity::Tag& tag) {
  static const json::Object kEmpty;
  const json::Object& logic = tag.Logic ? *tag.Logic : kEmpty;
  const json::Object* rule = nullptr;
  std::string_view script;
  const std::string* type = TextMember(logic, "type");
  if (type != nullptr && *type == "jsLogic") {
    if (const std::string* text = TextMember(logic, "jsLogic")) script = *text;
  } else if (type != nullptr && (*type == "jsonlogic" || *type == "formulaLogic")) {
    auto it = logic.find("logic");
    if (it != logic.end()) rule = it->second.get_if<json::Object>();
  } else {
    // Without a known type the whole object is the rule, its "type" key included: {"type":1} is
    // selected as it stands.
    rule = &logic;
  }
  // The order matters when several are present: a non-empty rule wins over a formula, and a
  // formula over a script, even for type "jsLogic".
  if (rule != nullptr && !rule->empty()) return Logic{.kind = LogicKind::kJsonLogic, .rule = rule};
  if (!tag.FormulaLogic.empty()) return Logic{.kind = LogicKind::kFormula, .formula = tag.FormulaLogic};
  if (!script.empty()) return Logic{.kind = LogicKind::kScript, .script = script};
  return std::nullopt;
}

util::Result<VariableNames> ExtractVariables(const Logic& logic) {
  VariableNames names;
  switch (logic.kind) {
    case LogicKind::kJsonLogic:
      convert::GetJsonLogicVarListPointVar(*logic.rule, names.tags);
      convert::GetJsonLogicVarListNode(*logic.rule, names.node_props);
      break;
    case LogicKind::kFormula:
      names.tags = convert::FormulaLogicMappingTagID(logic.formula);
      names.node_props = convert::FormulaLogicMappingNodeProp(logic.formula);
      break;
    case LogicKind::kScript: {
      auto parsed = expr::tmpl::Parse(logic.script);
      if (!parsed) return parsed.error();
      for (std::string& name : expr::tmpl::FindVariableName((*parsed)->Children())) {
        // System variables are neither tags nor node properties, so they appear in neither list.
        if (name.starts_with(kSystemVariablePrefix)) continue;
        if (name.starts_with(kNodePrefix)) {
          // "#$tableData.area" becomes "area".
          names.node_props.push_back(RemoveAll(name, kNodeDotted));
        } else {
          names.tags.push_back(std::move(name));
        }
      }
      break;
    }
  }
  return names;
}

std::unordered_map<std::string, double> InputConstants(const std::vector<const entity::Tag*>& tags,
                                                       const std::function<void()>& missing_id) {
  std::unordered_map<std::string, double> constants;
  for (const entity::Tag* tag : tags) {
    if (tag->Type != "input") continue;
    if (tag->ID.empty()) {
      missing_id();
      continue;
    }
    // A value that is no number is left out silently; of two tags with the same ID the later one
    // counts.
    if (auto number = convert::GetFloatNumber(tag->Value)) constants.insert_or_assign(tag->ID, *number);
  }
  return constants;
}

int64_t OfflineTimeout(const entity::TableFunctionDataSchemaStruct& device,
                       const entity::TableFunctionSchemaStruct& model) {
  const entity::Settings* settings[] = {&device.Settings.Device.Settings, &model.Device.Settings};
  // The device's two settings are tried before the model's, so a device interval of 10 gives 30
  // even when the model has a timeout. Only 0 counts as unset; a negative setting is used.
  for (const entity::Settings* own : settings) {
    if (own->Network.Timeout != 0) return convert::TruncateToInt64(own->Network.Timeout);
    if (own->Interval != 0) return convert::TruncateToInt64(own->Interval * 3);
  }
  return 600;
}

std::optional<std::string> WalkTrigger(const std::vector<std::string>& names, const json::Object& fields,
                                       const std::unordered_map<std::string, int>& tag_fix_map, int& tag_fix,
                                       const std::function<std::optional<double>(const std::string&)>& latest,
                                       json::Object& logic_map) {
  for (const std::string& name : names) {
    // Done before the trigger check, so that the trigger's own places count as well.
    if (auto fix = tag_fix_map.find(name); fix != tag_fix_map.end()) tag_fix = fix->second;
    // The trigger's value is not put into `logic_map`, and the names after it are not visited;
    // supplying them is left to the caller.
    if (fields.contains(name)) return name;
    if (auto value = latest(name)) logic_map.insert_or_assign(name, json::Value(*value));
  }
  return std::nullopt;
}

int ResultPlaces(const entity::Tag& computed, int carried) {
  if (computed.Fixed.is_null()) return carried;
  auto own = DecimalPlaces(computed);
  // A "fixed" that is no number is treated like a missing one, without an error.
  return own ? *own : carried;
}

const std::string* FirstPlainNumber(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (convert::IsNumber(name)) return &name;
  }
  return nullptr;
}

}  // namespace computed::pipeline
