// Operators on the evaluated operand list: "set", "merge", "if", "and", "or",
// "?:", "in", "max", "min" and arithmetic.

#include <string.h>

#include <cfloat>
#include <cmath>
#include <string_view>
#include <utility>

#include "expr/jsonlogic/abort.h"
#include "expr/jsonlogic/compare.h"
#include "expr/jsonlogic/convert.h"
#include "expr/jsonlogic/evaluation.h"
#include "expr/jsonlogic/lookup.h"

namespace computed::expr::jsonlogic {
namespace {

// Whether x lies in [low, high]: numerically when x is a number, else as
// texts.
bool InRange(const json::Value& x, const json::Array& range) {
  // Both ends are inclusive, and elements after the first two are ignored.
  if (range.size() < 2) Fail("a range in \"in\" needs a low and a high end");
  if (x.is_number()) {
    double number = x.as_double();
    return ToNumber(range[0]) <= number && number <= ToNumber(range[1]);
  }
  // Texts compare character by character, so "10" lies between "1" and "2".
  std::string text = ToString(x);
  return ToString(range[0]) <= text && text <= ToString(range[1]);
}

bool Matches(const json::Value& x, const json::Value& element) {
  // Only a number x converts the element; any other x needs an element of its own kind.
  if (x.is_number()) return ToNumber(element) == x.as_double();
  if (!SameKind(x, element)) return false;
  switch (x.kind()) {
    case json::Value::Kind::kNull:
      return true;
    case json::Value::Kind::kBool:
      return x.as_bool() == element.as_bool();
    case json::Value::Kind::kString:
      return x.as_string() == element.as_string();
    default:
      // Only two objects get here: In hands every list element to InRange, so a list x has already
      // failed the kind test.
      Fail("objects cannot be compared");
  }
}

}  // namespace

json::Value Evaluation::Set(json::Value values, const json::Value& data) {
  auto* list = values.get_if<json::Array>();
  if (list == nullptr || list->empty()) Fail("\"set\" needs an object, a key and a value");
  json::Value& target = (*list)[0];
  // This test comes before the operand count, so a lone operand that is not an object is returned
  // unchanged instead of aborting.
  if (!target.is_object()) return std::move(target);
  if (list->size() < 3) Fail("\"set\" needs an object, a key and a value");
  const auto* key = (*list)[1].get_if<std::string>();
  if (key == nullptr) Fail("the key of \"set\" must be text");
  // The operands are this evaluation's own copies, so the object can be
  // changed in place without touching the data it came from.
  json::Value value = ParseValues((*list)[2], data);
  // Charged before the insertion, so that crossing the size limit aborts before the object grows.
  // A key that already exists is charged too, though its value is replaced.
  Charge(sizeof(json::Value) + key->size());
  target.as_object().insert_or_assign(*key, std::move(value));
  return std::move(target);
}

// Flattens one level of lists below the operand list: [[1, [2]], 3] gives [1, [2], 3]. A single
// operand that is a primitive gives a list of one.
json::Value Evaluation::Merge(json::Value values) {
  json::Array merged;
  MergeInto(merged, std::move(values), 0);
  return merged;
}

// Level 0 is the operand list, level 1 an operand, level 2 an element of an operand. At level 2
// everything is kept as it is, nulls and lists included, which also bounds the recursion.
void Evaluation::MergeInto(json::Array& out, json::Value&& value, int level) {
  if (level > 1 || IsPrimitive(value)) {
    ChargeElements(1);
    out.push_back(std::move(value));
  } else if (auto* list = value.get_if<json::Array>()) {
    for (auto& element : *list) MergeInto(out, std::move(element), level + 1);
  }
  // Null and objects at the first two levels vanish.
}

json::Value Evaluation::If(json::Value values, const json::Value& data) {
  auto* list = values.get_if<json::Array>();
  if (list == nullptr) return values;
  ListOutcome outcome = IfChoice(*list, data);
  // IfChoice reads the list in place and names the winner by position, so the operand can be moved
  // out of the list owned here.
  if (outcome.operand == ListOutcome::kOwnValue) return std::move(outcome.value);
  return std::move((*list)[outcome.operand]);
}

// Operands are pairs of condition and value, with an optional last one as the "else". With five
// operands the conditions are 0 and 2, and operand 4 is the fallback; a single operand is its own
// result. An even count with no condition met gives a default-constructed value.
ListOutcome Evaluation::IfChoice(OperandView values, const json::Value& data) {
  size_t n = values.size();
  for (size_t i = 0; i + 1 < n; i += 2) {
    const json::Value& condition = values[i];
    bool holds;
    if (condition.is_object()) {
      // A condition that is still an object is read as a variable name.
      const json::Value* found = Lookup(condition, data);
      holds = found != nullptr && IsTrue(*found);
    } else {
      holds = IsTrue(condition);
    }
    if (holds) return ListOutcome::Operand(i + 1);
  }
  if (n % 2 == 1) return ListOutcome::Operand(n - 1);
  return ListOutcome::Own(json::Value());
}

// The first list, false or empty text ends the scan and decides the result. If none occurs, any
// number among the operands makes the result the largest number, otherwise it is true: [2, true,
// 7] gives 7 and ["a", true] gives true. The largest starts at 0, so [-3] gives 0, and a 0 does
// not end the scan.
ListOutcome Evaluation::And(OperandView values) {
  bool numeric = false;
  double largest = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const json::Value& element = values[i];
    if (element.is_array()) return ListOutcome::Operand(i);
    if (element.is_bool() && !element.as_bool()) return ListOutcome::Own(false);
    if (element.is_string() && element.as_string().empty()) return ListOutcome::Operand(i);
    if (element.is_number()) {
      numeric = true;
      if (element.as_double() > largest) largest = element.as_double();
    }
  }
  if (!numeric) return ListOutcome::Own(true);
  return ListOutcome::Own(largest);
}

// Gives the first true operand itself, not a boolean; when there is none the result is false, not
// the last operand.
ListOutcome Evaluation::Or(OperandView values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (IsTrue(values[i])) return ListOutcome::Operand(i);
  }
  return ListOutcome::Own(false);
}

ListOutcome Evaluation::Ternary(OperandView values) {
  if (values.size() < 3) Fail("\"?:\" needs a test and two values");
  if (!values[0].is_bool()) Fail("the test of \"?:\" must be a boolean");
  return ListOutcome::Operand(values[0].as_bool() ? 1 : 2);
}

bool Evaluation::In(OperandView values) {
  if (values.size() < 2) Fail("\"in\" needs a value and where to find it");
  const json::Value& x = values[0];
  const json::Value& where = values[1];
  if (const auto* text = where.get_if<std::string>()) {
    const auto* needle = x.get_if<std::string>();
    if (needle == nullptr) Fail("only a text can be found in a text");
    // memmem searches in linear time, whatever texts a rule builds.
    return needle->empty() || memmem(text->data(), text->size(), needle->data(), needle->size()) != nullptr;
  }
  // A place to search that is neither text nor list holds nothing, so the answer is false rather
  // than an abort.
  const auto* list = where.get_if<json::Array>();
  if (list == nullptr) return false;
  for (const auto& element : *list) {
    // A list inside the list is a range, not a value to compare: 3 is in [1, [2, 4]] because 2 <=
    // 3 <= 4. The first hit returns, so later elements that would abort are not looked at.
    if (const auto* range = element.get_if<json::Array>()) {
      if (InRange(x, *range)) return true;
    } else if (Matches(x, element)) {
      return true;
    }
  }
  return false;
}

double Evaluation::MaxMin(Operator op, OperandView values) {
  bool max = op == Operator::kMax;
  // Starting from the far end of the finite doubles lets any ordinary first operand replace it.
  // Without operands this start value is the result. A NaN compares false and is passed over.
  double result = max ? -DBL_MAX : DBL_MAX;
  for (size_t i = 0; i < values.size(); ++i) {
    double number = ToNumber(values[i]);
    if (max ? number > result : number < result) result = number;
  }
  return result;
}

double Evaluation::Arithmetic(Operator op, OperandView values) {
  if (op == Operator::kModulo) {
    if (values.size() < 2) Fail("\"%\" needs two operands");
    // fmod keeps the sign of the dividend, so -7 % 3 is -1, and a zero divisor gives NaN. Operands
    // after the second are ignored.
    return std::fmod(ToNumberFast(values[0]), ToNumberFast(values[1]));
  }
  if (op == Operator::kAdd || op == Operator::kMultiply) {
    // The neutral element is the start value, so an empty list gives 0 for a sum and 1 for a
    // product.
    double result = op == Operator::kAdd ? 0 : 1;
    for (size_t i = 0; i < values.size(); ++i) {
      result = op == Operator::kAdd ? result + ToNumberFast(values[i]) : result * ToNumberFast(values[i]);
    }
    return result;
  }
  if (values.empty()) return 0;
  // Subtraction and division fold from the left: [10, 3, 2] subtracts to 5. A single operand comes
  // back as its number, without a change of sign.
  double result = ToNumberFast(values[0]);
  for (size_t i = 1; i < values.size(); ++i) {
    result = op == Operator::kSubtract ? result - ToNumberFast(values[i]) : result / ToNumberFast(values[i]);
  }
  return result;
}

}  // namespace computed::expr::jsonlogic
