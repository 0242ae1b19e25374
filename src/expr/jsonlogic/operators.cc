#include "expr/jsonlogic/operators.h"

#include <algorithm>
#include <array>
#include <utility>

namespace computed::expr::jsonlogic {
namespace {

using Entry = std::pair<std::string_view, Operator>;

// Sorted by name (at compile time) for a binary search.
constexpr auto kOperators = [] {
  std::array<Entry, 35> table{{
      {"!", Operator::kNot},
      {"!!", Operator::kDoubleNot},
      {"!=", Operator::kNotEqual},
      {"!==", Operator::kStrictNotEqual},
      {"%", Operator::kModulo},
      {"*", Operator::kMultiply},
      {"+", Operator::kAdd},
      {"-", Operator::kSubtract},
      {"/", Operator::kDivide},
      {"<", Operator::kLess},
      {"<=", Operator::kLessOrEqual},
      {"===", Operator::kStrictEqual},
      {">", Operator::kGreater},
      {">=", Operator::kGreaterOrEqual},
      {"?:", Operator::kTernary},
      {"abs", Operator::kAbs},
      {"all", Operator::kAll},
      {"and", Operator::kAnd},
      {"cat", Operator::kCat},
      {"filter", Operator::kFilter},
      {"if", Operator::kIf},
      {"in", Operator::kIn},
      {"map", Operator::kMap},
      {"max", Operator::kMax},
      {"merge", Operator::kMerge},
      {"min", Operator::kMin},
      {"missing", Operator::kMissing},
      {"missing_some", Operator::kMissingSome},
      {"none", Operator::kNone},
      {"or", Operator::kOr},
      {"reduce", Operator::kReduce},
      {"set", Operator::kSet},
      {"some", Operator::kSome},
      {"substr", Operator::kSubstr},
      {"var", Operator::kVar},
  }};
  std::sort(table.begin(), table.end());
  return table;
}();

}  // namespace

Operator OperatorOf(std::string_view name) {
  auto it = std::lower_bound(kOperators.begin(), kOperators.end(), name,
                             [](const Entry& entry, std::string_view key) { return entry.first < key; });
  return it != kOperators.end() && it->first == name ? it->second : Operator::kOther;
}

}  // namespace computed::expr::jsonlogic
