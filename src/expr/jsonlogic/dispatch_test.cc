// The order in which an operator meets its evaluated operands: own functions,
// then the unary rule for a primitive, "max" and "min", the unary rule for a
// one-element list, the list operators, the range rule for three operands,
// and comparison or loose equality of the first two.

#include <gtest/gtest.h>

#include "support/jsonlogic_cases.h"

namespace computed::expr::jsonlogic {
namespace {

using check::Case;
using check::ExpectCases;

TEST(DispatchTest, Order) {
  Case cases[] = {
      // A rule that is not an object is its own result; an empty one is false.
      {"5", "null", "5"},
      {R"(["a", {"var": "x"}])", R"({"x": 1})", R"(["a", {"var": "x"}])"},
      {"{}", "null", "false"},
      // Of several keys, the first in key order is the operator.
      {R"({"var": "x", "+": [1, 2]})", R"({"x": 9})", "3"},
      // 1. Own functions take any operand, primitive or not.
      {R"({"var": "x"})", R"({"x": 9})", "9"},
      {R"({"cat": "x"})", "null", "\"x\""},
      {R"({"merge": 5})", "null", "[5]"},
      {R"({"missing": "x"})", "{}", R"(["x"])"},
      {R"({"if": "x"})", "null", "\"x\""},
      // 2. A primitive operand: the unary rule, whatever the operator.
      {R"({"max": 5})", "null", "true"},
      {R"({"-": "2"})", "null", "-2"},
      {R"({"*": "2"})", "null", "2"},
      {R"({"/": "4"})", "null", "4"},
      {R"({"!": 0})", "null", "true"},
      {R"({"in": "abc"})", "null", "true"},
      {R"({"<": 1})", "null", "true"},
      {R"({"?:": true})", "null", "true"},
      {R"({"and": 0})", "null", "false"},
      {R"({"unknown": 3})", "null", "true"},
      // 3. "max" and "min" before the one-element rule.
      {R"({"max": [5]})", "null", "5"},
      {R"({"min": ["7"]})", "null", "7"},
      // 4. A one-element list: the unary rule.
      {R"({"+": ["3"]})", "null", "3"},
      {R"({"abs": [-4]})", "null", "4"},
      {R"({"and": [0]})", "null", "false"},
      {R"({"and": [5]})", "null", "true"},
      {R"({"or": ["a"]})", "null", "true"},
      {R"({"==": [1]})", "null", "true"},
      {R"({"in": ["x"]})", "null", "true"},
      {R"({"?:": [false]})", "null", "false"},
      {R"({"%": [7]})", "null", "true"},
      {R"({"<": [0]})", "null", "false"},
      // 5. The list operators before the range rule.
      {R"({"+": [1, 2, 3]})", "null", "6"},
      {R"({"and": [1, 2, 3]})", "null", "3"},
      {R"({"or": [0, 2, 3]})", "null", "2"},
      {R"({"?:": [true, 1, 2]})", "null", "1"},
      {R"({"in": [1, [1], 3]})", "null", "true"},
      {R"({"%": [7, 4, 2]})", "null", "3"},
      // 6. Three operands: the range rule, false but for "<" and "<=".
      {R"({"<=": [1, 2, 3]})", "null", "true"},
      {R"({"==": [1, 1, 1]})", "null", "false"},
      {R"({"!": [1, 2, 3]})", "null", "false"},
      {R"({"max": [1, 2, 3]})", "null", "3"},
      // 7. Two or more: comparison, else loose equality of the first two.
      {R"({"<": [1, 2, 0, 0]})", "null", "true"},
      {R"({"!": [0, 0]})", "null", "true"},
      {R"({"!!": [0, 1]})", "null", "false"},
      {R"({"abs": [1, "1"]})", "null", "true"},
      {R"({"unknown": ["a", "a"]})", "null", "true"},
      {R"({"===": [1, 1, 1, 1]})", "null", "true"},
  };
  ExpectCases(cases);
}

TEST(DispatchTest, OperandsAreEvaluatedOneLevelDeep) {
  Case cases[] = {
      // Rules among the operands are evaluated; nested lists are kept as they are.
      {R"({"merge": [{"var": "a"}, [{"var": "a"}]]})", R"({"a": 1})", R"([1, {"var": "a"}])"},
      {R"({"if": [true, [{"var": "a"}], 0]})", R"({"a": 1})", R"([{"var": "a"}])"},
  };
  ExpectCases(cases);
}

}  // namespace
}  // namespace computed::expr::jsonlogic
