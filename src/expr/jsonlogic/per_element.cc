// Operators that evaluate a rule once for every element of a list: "filter",
// "map", "all", "none", "some" and "reduce". They receive their operands
// unevaluated. The rule for the elements of filter, map, all, none and some
// is prepared against the data for each evaluation, so it is always
// interpreted; a compiled rule brings its compiled subject, and "reduce" its
// compiled rule too.

#include <utility>

#include "expr/jsonlogic/abort.h"
#include "expr/jsonlogic/compiled_node.h"
#include "expr/jsonlogic/convert.h"
#include "expr/jsonlogic/evaluation.h"

namespace computed::expr::jsonlogic {
namespace {

const json::Array& OperandList(const json::Value& operands) {
  const auto* list = operands.get_if<json::Array>();
  if (list == nullptr || list->empty()) Fail("the operator needs a list of operands");
  return *list;
}

}  // namespace

json::Value Evaluation::ApplyEither(const json::Object& rule, const CompiledNode* compiled, const json::Value& data) {
  return compiled != nullptr ? ApplyCompiled(*compiled, data) : ApplyRule(rule, data);
}

json::Value Evaluation::FilterMap(Operator op, const json::Value& operands, const json::Value& data,
                                  const CompiledNode* compiled_subject) {
  const json::Array& list = OperandList(operands);
  // A literal list is the subject as it stands; its elements are not rules.
  json::Value evaluated;
  const json::Value* subject = &list[0];
  if (!subject->is_array()) {
    const auto* rule = subject->get_if<json::Object>();
    if (rule == nullptr) Fail("the subject must be a list or a rule");
    evaluated = ApplyEither(*rule, compiled_subject, data);
    subject = &evaluated;
  }
  if (subject->is_null()) return json::Array();
  if (list.size() < 2) Fail("the operator needs a rule for the elements");
  json::Value rule = SolveVars(list[1], data);
  const auto* elements = subject->get_if<json::Array>();
  if (elements == nullptr) Fail("the subject must be a list");

  json::Array kept;
  for (const auto& element : *elements) {
    json::Value result = ParseValues(rule, element);
    if (op == Operator::kFilter) {
      if (IsTrue(result)) {
        ChargeElements(1);
        kept.push_back(Copy(element));
      }
    } else if (IsTrue(result) || result.is_number()) {
      ChargeElements(1);
      kept.push_back(std::move(result));
    }
  }
  return kept;
}

json::Value Evaluation::AllNoneSome(Operator op, const json::Value& operands, const json::Value& data,
                                    const CompiledNode* compiled_subject) {
  const json::Array& list = OperandList(operands);
  json::Value evaluated;
  const json::Value* subject = &evaluated;
  if (const auto* rule = list[0].get_if<json::Object>()) {
    evaluated = ApplyEither(*rule, compiled_subject, data);
  } else if (list[0].is_array()) {
    subject = &list[0];
  }
  if (!IsTrue(*subject)) return op == Operator::kNone;

  if (list.size() < 2) Fail("the operator needs a rule for the elements");
  json::Value rule = SolveVars(list[1], data);
  const auto* elements = subject->get_if<json::Array>();
  if (elements == nullptr) Fail("the subject must be a list");
  const auto* prepared = rule.get_if<json::Object>();
  if (prepared == nullptr) Fail("the rule for the elements must be an object");

  for (const auto& element : *elements) {
    bool holds = IsTrue(ApplyRule(*prepared, element));
    if (op == Operator::kAll && !holds) return false;
    if (op == Operator::kNone && holds) return false;
    if (op == Operator::kSome && holds) return true;
  }
  return op != Operator::kSome;
}

json::Value Evaluation::Reduce(const json::Value& operands, const json::Value& data,
                               const CompiledNode* compiled_subject, const CompiledNode* compiled_rule) {
  const json::Array& list = OperandList(operands);
  // Only a literal list is refused; any other literal is its own value, so
  // that a null subject, written or computed, gives 0.
  if (list[0].is_array()) Fail("the subject of \"reduce\" must be a rule");
  const auto* subject_rule = list[0].get_if<json::Object>();
  json::Value subject = subject_rule != nullptr ? ApplyEither(*subject_rule, compiled_subject, data) : Copy(list[0]);
  if (subject.is_null()) return 0.0;
  if (list.size() < 3) Fail("\"reduce\" needs a subject, a rule and an initial value");

  // The rule sees only this context, not the outer data.
  json::Value context = json::Object{{"accumulator", ToNumber(list[2])}, {"current", 0.0}};
  json::Value& accumulator = context["accumulator"];
  json::Value& current = context["current"];
  auto* elements = subject.get_if<json::Array>();
  if (elements == nullptr) Fail("the subject of \"reduce\" must be a list");
  for (auto& element : *elements) {
    const auto* rule = list[1].get_if<json::Object>();
    if (rule == nullptr) Fail("the rule of \"reduce\" must be an object");
    current = std::move(element);
    json::Value result = ApplyEither(*rule, compiled_rule, context);
    if (!result.is_null()) accumulator = ToNumber(result);
  }
  return accumulator;
}

}  // namespace computed::expr::jsonlogic
