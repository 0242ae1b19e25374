/*
 * Computes the value of one computed tag from variables its caller has already gathered.
 * EvaluateLogic picks one of three evaluators by the kind of the compiled logic, and RoundResult
 * is a separate step for the value that comes out. Failures are logged here and come back as an
 * empty optional, so a caller has no error text to handle. The Evaluation is passed as const, but
 * its two maps are mutable references: JSON logic moves them away and a script adds keys to one,
 * so build a new Evaluation with fresh maps for each run.
 */
#include "pipeline/evaluate.h"

#include <cmath>

#include "convert/formatx.h"
#include "convert/references.h"
#include "convert/round.h"
#include "expr/formula/parser.h"
#include "expr/formula/rational.h"
#include "expr/jsonlogic/jsonlogic.h"
#include "expr/template/context.h"
#include "expr/template/convert_variable.h"
#include "json/writer.h"

namespace computed::pipeline {
namespace {

constexpr char kEvaluationFailed[] = "动态属性计算规则计算公式计算失败,模型[%s],资产[%s]:%s";

// Rules and formulas name node properties "tableData.<name>", while the
// values are offered as "node.<name>": both names find them.
constexpr std::string_view kTableData = "tableData";

// A missing key yields a shared static null, so the returned reference stays valid and the map is
// not changed. The formula paths thus treat an absent variable like one whose value is null.
const json::Value& Member(const json::Object& object, const std::string& key) {
  static const json::Value kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : it->second;
}

// The device record's top-level entries that the rule's "tableData.<path>"
// references start from.
json::Object TableDataFor(const Evaluation& e) {
  // A name such as "a.b" contributes the whole record entry "a", because the rule walks the rest
  // of the path itself. A name without a dot is its own head, and heads missing from the record
  // are left out.
  json::Object table_data;
  for (const std::string& name : e.compiled.names.node_props) {
    std::string head = name.substr(0, name.find('.'));
    if (auto it = e.node_record.find(head); it != e.node_record.end()) table_data.insert_or_assign(head, it->second);
  }
  return table_data;
}

std::optional<json::Value> EvaluateJsonLogic(const Evaluation& e) {
  const json::Object& rule = *e.compiled.logic.rule;
  json::Object data;
  // Both maps are empty or unspecified after these moves. TableDataFor may still run afterwards
  // because it reads only the compiled names and the node record.
  data.emplace("var", std::move(e.logic_map));
  data.emplace("node", std::move(e.node_props));
  if (!e.compiled.names.node_props.empty()) data.emplace(kTableData, TableDataFor(e));
  json::Value document(std::move(data));
  if (DebugEnabled()) {
    std::string rule_text;
    json::AppendValue(rule_text, json::Value(rule));
    e.call.Log().Debugf("资产[%s]的计算规则:%+v", e.call.device_id, rule_text);
    e.call.Log().Debugf("资产[%s]的实际数据:%+v", e.call.device_id, document);
  }
  // Uses the prepared rule when compilation produced one, otherwise interprets the rule's JSON
  // directly against the same document.
  auto result = e.compiled.rule ? e.compiled.rule->Evaluate(document) : expr::jsonlogic::Evaluate(rule, document);
  if (!result) {
    if (expr::jsonlogic::IsAborted(result.error())) {
      e.call.Repeated().Errorf("动态属性计算规则计算公式计算失败(panic)模型[%s],资产[%s]的规则填写错误:%s", e.model_id,
                               e.call.device_id, result.error());
    } else {
      e.call.Repeated().Errorf(kEvaluationFailed, e.model_id, e.call.device_id, result.error());
    }
    return std::nullopt;
  }
  return std::move(*result);
}

// The formula from its text: one binding statement per variable, then the
// formula with its braces removed.
util::Result<expr::formula::Rational> RunFormulaText(const Evaluation& e) {
  // The parser is new for each evaluation, so no variable bound for an earlier device or message
  // can leak into this one.
  expr::formula::Parser parser(e.compiled.formula_options);
  std::string statement;
  auto bind = [&](std::string_view prefix, const std::string& name, const json::Value& value) {
    statement.assign(prefix).append(name).append(" = ").append(convert::InterfaceTypeToString(value));
    (void)parser.Run(statement);  // a failed binding leaves the variable undefined
  };
  for (const std::string& name : e.compiled.names.tags) bind("", name, Member(e.logic_map, name));
  for (const std::string& name : e.compiled.names.node_props) {
    const json::Value& value = Member(e.node_props, name);
    bind("node.", name, value);
    bind("tableData.", name, value);
  }
  return parser.Run(e.compiled.formula_text);
}

// The compiled formula with the variables bound to its slots; none when a
// value is not a plain number, whose binding statement the text path runs.
std::optional<util::Result<expr::formula::Rational>> RunCompiledFormula(const Evaluation& e) {
  // The slot lists run parallel to the name lists: tag_slots[i] belongs to names.tags[i], and
  // node_slots[i] holds the two slots that receive the value of names.node_props[i].
  const CompiledTag& compiled = e.compiled;
  expr::formula::Bindings bindings(*compiled.formula);
  const auto& names = compiled.names;
  for (size_t i = 0; i < names.tags.size(); ++i) {
    // One refused value abandons the whole attempt. The bindings made so far are local and the
    // maps were only read, so the text path can start over from the same input.
    if (!compiled.formula->Bind(bindings, compiled.tag_slots[i], Member(e.logic_map, names.tags[i]))) {
      return std::nullopt;
    }
  }
  for (size_t i = 0; i < names.node_props.size(); ++i) {
    const json::Value& value = Member(e.node_props, names.node_props[i]);
    if (!compiled.formula->Bind(bindings, compiled.node_slots[i].first, value) ||
        !compiled.formula->Bind(bindings, compiled.node_slots[i].second, value)) {
      return std::nullopt;
    }
  }
  return compiled.formula->Run(bindings);
}

std::optional<json::Value> EvaluateFormula(const Evaluation& e) {
  const std::string_view formula = e.compiled.logic.formula;
  std::optional<util::Result<expr::formula::Rational>> compiled;
  if (e.compiled.formula) compiled = RunCompiledFormula(e);
  // The outer optional says whether the compiled form could run at all, the inner result whether
  // the formula succeeded. An error from a compiled run is therefore reported as it is and not
  // tried again as text.
  util::Result<expr::formula::Rational> result = compiled ? std::move(*compiled) : RunFormulaText(e);
  if (!result) {
    e.call.Repeated().Errorf(kEvaluationFailed, e.model_id, e.call.device_id, result.error());
    return std::nullopt;
  }
  if (DebugEnabled()) {
    e.call.Log().Debugf("资产[%s]的计算规则:%s", e.call.device_id, formula);
    // The map can still be printed after the evaluation because both formula paths only read it.
    e.call.Log().Debugf("资产[%s]的实际数据:%s", e.call.device_id, json::Value(e.logic_map));
  }
  return json::Value(expr::formula::NearestDouble(**result));
}

std::optional<json::Value> EvaluateScript(const Evaluation& e) {
  const std::string_view script = e.compiled.logic.script;
  // Node properties are nested under one key, so a script reaches them as {{#$tableData.area}}. A
  // tag variable that already had one of these two keys is overwritten.
  e.logic_map.insert_or_assign("#$tableData", json::Value(e.node_props));
  e.logic_map.insert_or_assign("#project", json::Value(e.call.project_id));
  if (DebugEnabled()) {
    e.call.Log().Debugf("资产(%s)的计算规则:%s", e.call.device_id, script);
    e.call.Log().Debugf("资产(%s)的实际数据:%s", e.call.device_id, json::Value(e.logic_map));
  }
  // Must follow the two insertions above, since the script sees the variables only through this
  // JSON text.
  auto variables = json::Marshal(json::Value(e.logic_map));
  if (!variables) {
    e.call.Repeated().Warnf("序列化变量模板失败:%s", variables.error());
    return std::nullopt;
  }
  expr::tmpl::Context context;
  context.Records = e.records;
  context.Project = e.call.project_id;
  auto result = expr::tmpl::ConvertVariable(context, std::move(*variables), json::Value(script));
  if (!result) {
    e.call.Repeated().Warnf("js脚本计算规则执行失败:%s", result.error());
    return std::nullopt;
  }
  return std::move(*result);
}

}  // namespace

std::optional<json::Value> EvaluateLogic(const Evaluation& evaluation) {
  switch (evaluation.compiled.logic.kind) {
    case LogicKind::kJsonLogic: return EvaluateJsonLogic(evaluation);
    case LogicKind::kFormula: return EvaluateFormula(evaluation);
    case LogicKind::kScript: return EvaluateScript(evaluation);
  }
  // Reached only when the kind holds a value outside the three enumerators; it gives no result and
  // logs nothing.
  return std::nullopt;
}

std::optional<json::Value> RoundResult(const Evaluation& e, json::Value result, int digits) {
  // Booleans, texts and null leave here before `digits` is looked at, so even an invalid digit
  // count does not affect them.
  if (!result.is_number()) return result;
  const double value = result.as_double();
  // JSON has no notation for NaN or infinity, so such a result is stopped before either rounding
  // path sees it.
  if (!std::isfinite(value)) {
    e.call.Repeated().Errorf("资产[%s]的计算点[%s]的结果不是有限数字:%v,不发送", e.call.device_id, e.tag_id, value);
    return std::nullopt;
  }
  // With 0 digits 3.14159 becomes 3.142, not 3, so whole-number rounding cannot be requested
  // through this setting.
  if (digits == 0) return json::Value(convert::FormatFloatThreeDigit(value));
  auto rounded = convert::RoundToDigits(value, digits);
  if (!rounded) {
    e.call.Repeated().Errorf("保留资产(%s)的数据点(%s)小数失败:%s", e.call.device_id, e.tag_id, rounded.error());
    return std::nullopt;
  }
  return json::Value(*rounded);
}

}  // namespace computed::pipeline
