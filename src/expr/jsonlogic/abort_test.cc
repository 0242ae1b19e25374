// Rules that abort the evaluation, by cause. An abort ends the whole
// evaluation, however deep it starts.

#include <gtest/gtest.h>

#include "expr/jsonlogic/test_cases.h"

namespace computed::expr::jsonlogic {
namespace {

using check::AbortCase;
using check::ExpectAborts;

TEST(AbortTest, Conversions) {
  AbortCase cases[] = {
      // toNumber of a boolean, null, list or object.
      {R"({"+": [1, true]})", "null"},
      {R"({"+": [1, null]})", "null"},
      {R"({"+": [1, [2]]})", "null"},
      {R"({"*": [1, {}]})", "null"},  // the empty rule gives false
      {R"({"-": [null]})", "null"},
      {R"({"max": [true]})", "null"},
      {R"({"%": [1, false]})", "null"},
      {R"({"abs": [null]})", "null"},
      // toString of a boolean, list or object.
      {R"({"cat": ["a", true]})", "null"},
      {R"({"cat": [[1]]})", "null"},
      {R"({"cat": [{"var": "o"}]})", R"({"o": {}})"},
      {R"({"substr": [false, 1]})", "null"},
      // Comparison and equality that need one of them.
      {R"({"<": [1, true]})", "null"},
      {R"({"<": [true, 1]})", "null"},
      {R"({"==": [1, null]})", "null"},
      {R"({"==": [1, false]})", "null"},
      {R"({"==": [[1], [1]]})", "null"},
      {R"({"<=": [1, 2, null]})", "null"},
      // The reduce result and its initial value are numbers too.
      {R"({"reduce": [{"var": "a"}, {"var": "current"}, 0]})", R"({"a": [true]})"},
      {R"({"reduce": [{"var": "a"}, {"var": "current"}, {"var": "x"}]})", R"({"a": [1], "x": 1})"},
  };
  ExpectAborts(cases);
}

TEST(AbortTest, Lookups) {
  AbortCase cases[] = {
      {R"({"var": "items.0"})", R"({"items": [10, 20]})"},
      {R"({"var": "items.2"})", R"({"items": [10, 20]})"},
      {R"({"var": "1"})", R"({"1": "one"})"},
      {R"({"var": "a"})", "[1, 2]"},
      {R"({"var": "a"})", "5"},
      {R"({"var": [5]})", R"({"5": 1})"},
      {R"({"var": [null, 1]})", R"({"a": 1})"},
      {R"({"var": true})", R"({"a": 1})"},
      {R"({"missing": ["items.3"]})", R"({"items": []})"},
      // A condition of "if" that is still an object is read as a name.
      {R"({"if": [{"var": "o"}, 1, 2]})", R"({"o": {"a": 1}})"},
  };
  ExpectAborts(cases);
}

TEST(AbortTest, Operands) {
  AbortCase cases[] = {
      // Kinds the operator refuses.
      {R"({"?:": [1, "a", "b"]})", "null"},
      {R"({"?:": [true, "a"]})", "null"},
      {R"({"in": [1, "123"]})", "null"},
      {R"({"in": [5, [[1]]]})", "null"},
      {R"({"in": [5, [true]]})", "null"},
      {R"({"in": [{"var": "o"}, [{"var": "o"}]]})", R"({"o": {"a": 1}})"},
      {R"({"set": [{"var": "o"}, 1, 2]})", R"({"o": {}})"},
      {R"({"set": [{"var": "o"}, "k"]})", R"({"o": {}})"},
      {R"({"missing_some": [1, "a"]})", "{}"},
      {R"({"missing_some": [1]})", "{}"},
      {R"({"max": null})", "null"},
      {R"({"+": null})", "null"},
      {R"({"!": {"var": "missing"}})", "{}"},
      {R"({"+": {"var": "o"}})", R"({"o": {"a": 1}})"},
      // Missing operands.
      {R"({"<": []})", "null"},
      {R"({"%": []})", "null"},
      {R"({"in": []})", "null"},
      {R"({"substr": ["abc"]})", "null"},
      // A "substr" range that stays out of bounds.
      {R"({"substr": ["abc", 1, -5]})", "null"},
      {R"({"substr": ["abc", -5, 1]})", "null"},
      // Every branch of "if" is evaluated before the choice.
      {R"({"if": [true, 1, {"+": [1, true]}]})", "null"},
      // However deep it starts, an abort ends the whole evaluation.
      {R"({"or": [true, {"and": [1, {"+": [1, {"var": "items.0"}]}]}]})", R"({"items": [1]})"},
  };
  ExpectAborts(cases);
}

TEST(AbortTest, PerElementOperators) {
  AbortCase cases[] = {
      {R"({"map": []})", "null"},
      {R"({"map": {"var": "xs"}})", R"({"xs": [1]})"},
      {R"({"map": [[1, 2]]})", "null"},
      {R"({"map": [5, {"var": ""}]})", "null"},
      {R"({"filter": [null, {"var": ""}]})", "null"},
      {R"({"map": [{"var": "o"}, {"var": ""}]})", R"({"o": {"a": 1}})"},
      // A per-element "var" must name a text.
      {R"({"map": [[1], {"var": ["x", 0]}]})", "null"},
      {R"({"filter": [[1], {"var": 1}]})", "null"},
      {R"({"all": [[1]]})", "null"},
      {R"({"all": [[1], true]})", "null"},
      {R"({"some": [{"var": "n"}, {"var": ""}]})", R"({"n": 5})"},
      {R"({"none": [[1], {"var": "k"}]})", R"({"k": 3})"},  // prepared into 3, not a rule
      {R"({"reduce": [[1, 2], {"var": "current"}, 0]})", "null"},
      {R"({"reduce": [{"var": "a"}, {"var": "current"}]})", R"({"a": [1]})"},
      {R"({"reduce": [{"var": "a"}, 1, 0]})", R"({"a": [1]})"},
      {R"({"reduce": [{"var": "a"}, {"var": "current"}, 0]})", R"({"a": 5})"},
  };
  ExpectAborts(cases);
}

}  // namespace
}  // namespace computed::expr::jsonlogic
