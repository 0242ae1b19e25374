#pragma once

#include <cstddef>
#include <string_view>

#include "expr/jsonlogic/abort.h"
#include "expr/jsonlogic/limits.h"
#include "expr/jsonlogic/operand_view.h"
#include "expr/jsonlogic/operators.h"
#include "json/value.h"

namespace computed::expr::jsonlogic {

struct CompiledNode;
class GatheredOperands;

// Rough heap and inline bytes of a value, for the budget of built values.
size_t BytesOf(const json::Value& value);

// What a copy of `value` is charged: nothing for a number, boolean or null.
inline size_t CopyBytes(const json::Value& value) {
  return value.is_array() || value.is_object() || value.is_string() ? BytesOf(value) : 0;
}

// One evaluation of a rule: the recursive evaluator together with the count
// of what it has spent against its limits. Lives for one call on one thread;
// nothing is shared between evaluations. Every failure throws Abort.
class Evaluation {
 public:
  explicit Evaluation(const Limits& limits) : limits_(limits) {}

  // Evaluates the rule object against `data`.
  json::Value ApplyRule(const json::Object& rule, const json::Value& data);

  // An operand made ready for its operator: an object is evaluated as a rule;
  // a list becomes a new list whose object elements are evaluated as rules
  // and whose other elements (nested lists too) are kept; anything else is
  // itself.
  json::Value ParseValues(const json::Value& operands, const json::Value& data);

  // The operator `op` applied to its evaluated operands.
  json::Value Operation(Operator op, json::Value values, const json::Value& data);

  // Evaluates a compiled rule against `data`: the same steps, charges and
  // aborts as ApplyRule on its source (compiled_evaluation.cc).
  json::Value ApplyCompiled(const CompiledNode& node, const json::Value& data);

 private:
  friend class DepthGuard;

  // Compiled rules (compiled_evaluation.cc).
  // The value of a compiled "var", with the steps and charges of evaluating
  // it (its copy included) but not copied; nullptr for null.
  const json::Value* FindCompiledVar(const CompiledNode& node, const json::Value& data);
  json::Value CompiledPerElement(const CompiledNode& node, const json::Value& data);
  json::Value CompiledOperandList(const CompiledNode& node, const json::Value& data);
  void Gather(const CompiledNode& node, const json::Value& data, GatheredOperands& gathered);

  // Budget, inline: counted for every rule.
  void Step() {
    if (++steps_ > limits_.max_steps) Fail("the rule needs too many steps");
  }
  void Charge(size_t bytes) {
    built_bytes_ += bytes;
    if (built_bytes_ > limits_.max_built_bytes) Fail("the rule builds too large a value");
  }
  void ChargeElements(size_t count) { Charge(count * sizeof(json::Value)); }
  json::Value Copy(const json::Value& value) {  // a charged copy
    if (size_t bytes = CopyBytes(value); bytes != 0) Charge(bytes);
    return value;
  }
  json::Value Built(json::Value value);  // a new value, charged

  // The operators that take a list of evaluated operands, after the own
  // functions: "max" and "min", the unary rule for one operand, the list
  // operators, the range rule and comparison (evaluation.cc).
  static ListOutcome ListOperation(Operator op, OperandView values);

  // Dispatch fallbacks (evaluation.cc).
  static json::Value Unary(Operator op, const json::Value& value);
  static bool Range(Operator op, OperandView values);
  static bool Compare(Operator op, const json::Value& a, const json::Value& b);

  // Data access (variables.cc).
  json::Value Var(const json::Value& values, const json::Value& data);
  json::Value Missing(const json::Value& values, const json::Value& data);
  json::Value MissingSome(const json::Value& values, const json::Value& data);
  json::Value SolveVars(const json::Value& rule, const json::Value& outer);

  // Texts (text_operators.cc).
  json::Value Cat(json::Value values);
  json::Value Substr(const json::Value& values);

  // Lists and objects (list_operators.cc).
  json::Value Set(json::Value values, const json::Value& data);
  json::Value Merge(json::Value values);
  void MergeInto(json::Array& out, json::Value&& value, int level);
  static json::Value If(json::Value values, const json::Value& data);
  static ListOutcome IfChoice(OperandView values, const json::Value& data);
  static ListOutcome And(OperandView values);
  static ListOutcome Or(OperandView values);
  static ListOutcome Ternary(OperandView values);
  static bool In(OperandView values);
  static double MaxMin(Operator op, OperandView values);
  static double Arithmetic(Operator op, OperandView values);

  // Operators that evaluate their rule once per element (per_element.cc).
  // A compiled rule passes the compiled forms of the subject rule and of
  // "reduce"'s rule, where the operands have them; null: interpreted.
  json::Value FilterMap(Operator op, const json::Value& operands, const json::Value& data,
                        const CompiledNode* subject = nullptr);
  json::Value AllNoneSome(Operator op, const json::Value& operands, const json::Value& data,
                          const CompiledNode* subject = nullptr);
  json::Value Reduce(const json::Value& operands, const json::Value& data, const CompiledNode* subject = nullptr,
                     const CompiledNode* rule = nullptr);
  json::Value ApplyEither(const json::Object& rule, const CompiledNode* compiled, const json::Value& data);

  const Limits& limits_;
  size_t depth_ = 0;
  size_t steps_ = 0;
  size_t built_bytes_ = 0;
};

// Counts one level of nesting for as long as it lives; aborts beyond the
// limit.
class DepthGuard {
 public:
  explicit DepthGuard(Evaluation& evaluation) : evaluation_(evaluation) {
    if (++evaluation_.depth_ > evaluation_.limits_.max_depth) {
      --evaluation_.depth_;
      Fail("the rule is nested too deeply");
    }
  }
  ~DepthGuard() { --evaluation_.depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  Evaluation& evaluation_;
};

}  // namespace computed::expr::jsonlogic
