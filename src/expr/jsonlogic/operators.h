#pragma once

#include <string_view>

namespace computed::expr::jsonlogic {

// The operator names that the evaluator tells apart. Every other name
// (kOther, "==" and "varrate" among them) takes the fallbacks of the
// dispatch: truthiness of one operand, loose equality of two.
enum class Operator {
  kOther,
  // Own functions, given the evaluated operands whatever their kind.
  kMissing, kMissingSome, kVar, kSet, kCat, kSubstr, kMerge, kIf,
  // Lists of numbers.
  kMax, kMin, kAdd, kSubtract, kMultiply, kDivide, kModulo,
  // Logic.
  kAnd, kOr, kTernary, kIn, kNot, kDoubleNot, kAbs,
  // Comparison.
  kLess, kGreater, kLessOrEqual, kGreaterOrEqual, kStrictEqual, kNotEqual, kStrictNotEqual,
  // Given the raw operands.
  kFilter, kMap, kReduce, kAll, kNone, kSome,
};

Operator OperatorOf(std::string_view name);

}  // namespace computed::expr::jsonlogic
