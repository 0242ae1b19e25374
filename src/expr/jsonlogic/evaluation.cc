/*
 * Evaluates a rule object by recursion: ApplyRule picks the operator from the key, ParseValues
 * evaluates the operands, and Operation applies the operator to them. Operators that run a rule
 * once per element branch off before ParseValues, since evaluating that rule up front would use
 * the outer data. Steps, nesting depth and built bytes are counted on the Evaluation object along
 * the way, and passing a limit throws Abort through the whole recursion.
 */
#include "expr/jsonlogic/evaluation.h"

#include <cmath>
#include <utility>

#include "expr/jsonlogic/abort.h"
#include "expr/jsonlogic/compare.h"
#include "expr/jsonlogic/convert.h"

namespace computed::expr::jsonlogic {

// Each nested value counts its own sizeof, so {"ab": 1} costs two of them plus 32 for the map node
// and 2 for the key.
size_t BytesOf(const json::Value& value) {
  constexpr size_t kMapNodeOverhead = 32;
  size_t bytes = sizeof(json::Value);
  if (const auto* text = value.get_if<std::string>()) {
    bytes += text->size();
  } else if (const auto* array = value.get_if<json::Array>()) {
    for (const auto& element : *array) bytes += BytesOf(element);
  } else if (const auto* object = value.get_if<json::Object>()) {
    for (const auto& [key, member] : *object) bytes += kMapNodeOverhead + key.size() + BytesOf(member);
  }
  return bytes;
}

// The charge comes after the value exists, so it bounds the running total, not the size of this
// one value beforehand.
json::Value Evaluation::Built(json::Value value) {
  Charge(BytesOf(value));
  return value;
}

json::Value Evaluation::ApplyRule(const json::Object& rule, const json::Value& data) {
  // Counted before the empty check, so even {} costs a step.
  Step();
  // Lives until the return expression is done, so nested rules among the operands count as deeper
  // levels.
  DepthGuard guard(*this);
  if (rule.empty()) return false;
  // A rule has one key; of several, the first in key order is taken.
  const auto& [name, operands] = *rule.begin();
  Operator op = OperatorOf(name);
  switch (op) {
    case Operator::kFilter:
    case Operator::kMap:
      return FilterMap(op, operands, data);
    case Operator::kAll:
    case Operator::kNone:
    case Operator::kSome:
      return AllNoneSome(op, operands, data);
    case Operator::kReduce:
      return Reduce(operands, data);
    case Operator::kVar:
      // The most frequent rule: a literal name needs no evaluated copy.
      if (!operands.is_object() && !operands.is_array()) return Var(operands, data);
      return Operation(op, ParseValues(operands, data), data);
    default:
      // All operands are evaluated before the operator sees them, so "and", "or" and "if" do not
      // short-circuit: {"or": [1, {"+": [true]}]} aborts although 1 would decide it.
      return Operation(op, ParseValues(operands, data), data);
  }
}

json::Value Evaluation::ParseValues(const json::Value& operands, const json::Value& data) {
  // The rule's result becomes the operands as it is; objects inside a resulting list are not
  // evaluated again.
  if (const auto* rule = operands.get_if<json::Object>()) return ApplyRule(*rule, data);
  const auto* list = operands.get_if<json::Array>();
  if (list == nullptr) return Copy(operands);
  // Charged before the reserve, so a list over the budget aborts before its memory is allocated.
  // Numbers, booleans and nulls pay only this slot, as Copy charges nothing for them.
  ChargeElements(list->size());
  json::Array values;
  values.reserve(list->size());
  for (const auto& element : *list) {
    if (const auto* rule = element.get_if<json::Object>()) {
      values.push_back(ApplyRule(*rule, data));
    } else {
      values.push_back(Copy(element));
    }
  }
  return values;
}

json::Value Evaluation::Operation(Operator op, json::Value values, const json::Value& data) {
  switch (op) {
    case Operator::kMissing:
      return Missing(values, data);
    case Operator::kMissingSome:
      return MissingSome(values, data);
    case Operator::kVar:
      return Var(values, data);
    case Operator::kSet:
      return Set(std::move(values), data);
    case Operator::kCat:
      return Cat(std::move(values));
    case Operator::kSubstr:
      return Substr(values);
    case Operator::kMerge:
      return Merge(std::move(values));
    case Operator::kIf:
      return If(std::move(values), data);
    default:
      break;
  }
  if (IsPrimitive(values)) return Unary(op, values);
  auto* list = values.get_if<json::Array>();
  // Only null and objects can fail here, since primitives have returned above.
  if (list == nullptr) {
    Fail(op == Operator::kMax || op == Operator::kMin ? "\"max\" and \"min\" need a list"
                                                     : "the operands must be a list");
  }
  // The outcome is either a value of its own or the index of the chosen operand. {"or": [0, 2, 3]}
  // yields index 1, and that element is moved out of the list, which this call owns, instead of
  // being copied.
  ListOutcome outcome = ListOperation(op, *list);
  if (outcome.operand == ListOutcome::kOwnValue) return std::move(outcome.value);
  return std::move((*list)[outcome.operand]);
}

ListOutcome Evaluation::ListOperation(Operator op, OperandView list) {
  // Must precede the one-element rule, which would turn {"max": [5]} into true.
  if (op == Operator::kMax || op == Operator::kMin) return ListOutcome::Own(MaxMin(op, list));
  if (list.size() == 1) return ListOutcome::Own(Unary(op, list[0]));
  switch (op) {
    case Operator::kAdd:
    case Operator::kSubtract:
    case Operator::kMultiply:
    case Operator::kDivide:
    case Operator::kModulo:
      return ListOutcome::Own(Arithmetic(op, list));
    case Operator::kAnd:
      return And(list);
    case Operator::kOr:
      return Or(list);
    case Operator::kTernary:
      return Ternary(list);
    case Operator::kIn:
      return ListOutcome::Own(In(list));
    default:
      break;
  }
  // Must precede Compare, which would ignore the third operand.
  if (list.size() == 3) return ListOutcome::Own(Range(op, list));
  // Only an empty list gets this far with fewer than two operands.
  if (list.size() < 2) Fail("a comparison needs two operands");
  return ListOutcome::Own(Compare(op, list[0], list[1]));
}

// "/" with one operand returns the number itself, not its reciprocal.
json::Value Evaluation::Unary(Operator op, const json::Value& value) {
  switch (op) {
    case Operator::kAdd:
    case Operator::kMultiply:
    case Operator::kDivide:
      return ToNumber(value);
    case Operator::kSubtract:
      return -ToNumber(value);
    case Operator::kAbs:
      return std::fabs(ToNumber(value));
    case Operator::kNot:
      return !IsTrue(value);
    default:  // "!!" and every operator without a unary rule of its own
      return IsTrue(value);
  }
}

bool Evaluation::Range(Operator op, OperandView values) {
  const auto& a = values[0];
  const auto& b = values[1];
  const auto& c = values[2];
  switch (op) {
    case Operator::kLess:
      // The second comparison runs only if the first holds, so [2, 1, true] gives false, while [1,
      // 2, true] aborts on comparing 2 with true.
      return Less(a, b) && Less(b, c);
    case Operator::kLessOrEqual:
      return (Less(a, b) || Equals(a, b)) && (Less(b, c) || Equals(b, c));
    default:
      return false;
  }
}

bool Evaluation::Compare(Operator op, const json::Value& a, const json::Value& b) {
  switch (op) {
    case Operator::kLess:
      return Less(a, b);
    case Operator::kGreater:
      // Swapping the operands also swaps which one sets the kind of comparison: 9 > "10" becomes
      // "10" < 9, compared as texts, and is true.
      return Less(b, a);
    case Operator::kLessOrEqual:
      return Less(a, b) || Equals(a, b);
    case Operator::kGreaterOrEqual:
      return Less(b, a) || Equals(a, b);
    case Operator::kStrictEqual:
      return HardEquals(a, b);
    case Operator::kNotEqual:
      // Kinds that loose equality cannot compare abort here too, so 1 != true has no answer,
      // whereas 1 !== true is simply true.
      return !Equals(a, b);
    case Operator::kStrictNotEqual:
      return !HardEquals(a, b);
    default:  // "==" and every operator without a rule of its own
      return Equals(a, b);
  }
}

}  // namespace computed::expr::jsonlogic
