/*
 * Turns an operator name into the enum value that the evaluator dispatches on. The length of the
 * name picks a short group of candidates, and an exact, case-sensitive comparison settles it. No
 * state is kept and nothing fails: a name that matches no candidate, the empty one included, gives
 * kOther, and its meaning is left to the caller.
 */
#include "expr/jsonlogic/operators.h"

namespace computed::expr::jsonlogic {

// Looked up for every rule evaluated, so by length first: a few comparisons
// of short constants instead of a search.
Operator OperatorOf(std::string_view name) {
  // Each name has to stand under the case of its own length: "missing_some" is 12 characters long
  // and would never match under 7. The length also makes name[0] valid in the first case.
  switch (name.size()) {
    case 1:
      switch (name[0]) {
        case '!': return Operator::kNot;
        case '%': return Operator::kModulo;
        case '*': return Operator::kMultiply;
        case '+': return Operator::kAdd;
        case '-': return Operator::kSubtract;
        case '/': return Operator::kDivide;
        case '<': return Operator::kLess;
        case '>': return Operator::kGreater;
        default: return Operator::kOther;
      }
    case 2:
      if (name == "!!") return Operator::kDoubleNot;
      if (name == "!=") return Operator::kNotEqual;
      if (name == "<=") return Operator::kLessOrEqual;
      if (name == ">=") return Operator::kGreaterOrEqual;
      if (name == "?:") return Operator::kTernary;
      if (name == "if") return Operator::kIf;
      if (name == "in") return Operator::kIn;
      if (name == "or") return Operator::kOr;
      // "==" ends here on purpose, since kOther with two operands means loose equality.
      return Operator::kOther;
    case 3:
      if (name == "var") return Operator::kVar;
      if (name == "!==") return Operator::kStrictNotEqual;
      if (name == "===") return Operator::kStrictEqual;
      if (name == "abs") return Operator::kAbs;
      if (name == "all") return Operator::kAll;
      if (name == "and") return Operator::kAnd;
      if (name == "cat") return Operator::kCat;
      if (name == "map") return Operator::kMap;
      if (name == "max") return Operator::kMax;
      if (name == "min") return Operator::kMin;
      if (name == "set") return Operator::kSet;
      return Operator::kOther;
    case 4:
      if (name == "none") return Operator::kNone;
      if (name == "some") return Operator::kSome;
      return Operator::kOther;
    case 5:
      return name == "merge" ? Operator::kMerge : Operator::kOther;
    case 6:
      if (name == "filter") return Operator::kFilter;
      if (name == "reduce") return Operator::kReduce;
      if (name == "substr") return Operator::kSubstr;
      return Operator::kOther;
    case 7:
      // "varrate" has seven letters too, so the whole name is compared, not just its length.
      return name == "missing" ? Operator::kMissing : Operator::kOther;
    case 12:
      return name == "missing_some" ? Operator::kMissingSome : Operator::kOther;
    default:
      return Operator::kOther;
  }
}

}  // namespace computed::expr::jsonlogic
