// Rules that abort the evaluation, by cause. An abort ends the whole
// evaluation, however deep it starts.

#include <gtest/gtest.h>

#include "support/jsonlogic_cases.h"

namespace computed::expr::jsonlogic {
namespace {

using check::AbortCase;
using check::ExpectAborts;

// In the comparison rows the left operand picks the conversion, and so the reason. {"<": [1,
// true]} starts from a number, so true goes to ToNumber; with the operands swapped it goes to
// ToString. Two equal lists still abort, because Equals has no case for lists and falls through to
// ToString.
TEST(AbortTest, Conversions) {
  // Each row holds the rule, the data and the expected reason. In the last row x is the number 1,
  // yet the rule aborts: the initial value of "reduce" is taken as written, so {"var": "x"} is an
  // object where a number is needed.
  AbortCase cases[] = {
      // toNumber of a boolean, null, list or object.
      {R"({"+": [1, true]})", "null", "a number was expected"},
      {R"({"+": [1, null]})", "null", "a number was expected"},
      {R"({"+": [1, [2]]})", "null", "a number was expected"},
      {R"({"*": [1, {}]})", "null", "a number was expected"},  // the empty rule gives false
      {R"({"-": [null]})", "null", "a number was expected"},
      {R"({"max": [true]})", "null", "a number was expected"},
      {R"({"%": [1, false]})", "null", "a number was expected"},
      {R"({"abs": [null]})", "null", "a number was expected"},
      // toString of a boolean, list or object.
      {R"({"cat": ["a", true]})", "null", "a text was expected"},
      {R"({"cat": [[1]]})", "null", "a text was expected"},
      {R"({"cat": [{"var": "o"}]})", R"({"o": {}})", "a text was expected"},
      {R"({"substr": [false, 1]})", "null", "a text was expected"},
      // Comparison and equality that need one of them.
      {R"({"<": [1, true]})", "null", "a number was expected"},
      {R"({"<": [true, 1]})", "null", "a text was expected"},
      {R"({"==": [1, null]})", "null", "a number was expected"},
      {R"({"==": [1, false]})", "null", "a number was expected"},
      {R"({"==": [[1], [1]]})", "null", "a text was expected"},
      {R"({"<=": [1, 2, null]})", "null", "a number was expected"},
      // The reduce result and its initial value are numbers too.
      {R"({"reduce": [{"var": "a"}, {"var": "current"}, 0]})", R"({"a": [true]})", "a number was expected"},
      {R"({"reduce": [{"var": "a"}, {"var": "current"}, {"var": "x"}]})", R"({"a": [1], "x": 1})",
       "a number was expected"},
  };
  ExpectAborts(cases);
}

// A name follows stricter rules inside a list. CompileVar turns a bare 5 into the path "5" but
// leaves [5] to be refused; a bare null means the whole data, while [null, 1] is refused.
TEST(AbortTest, Lookups) {
  // {"var": true} needs data that is not null here, since against null the same rule does not
  // abort. A "missing" name that indexes past the end of a list aborts instead of being reported
  // as missing.
  AbortCase cases[] = {
      {R"({"var": "items.0"})", R"({"items": [10, 20]})", "a path part needs an object"},
      {R"({"var": "items.2"})", R"({"items": [10, 20]})", "a list index is out of range"},
      {R"({"var": "1"})", R"({"1": "one"})", "a numeric path part needs a list"},
      {R"({"var": "a"})", "[1, 2]", "a path part needs an object"},
      {R"({"var": "a"})", "5", "a path part needs an object"},
      {R"({"var": [5]})", R"({"5": 1})", "a variable name must be text"},
      {R"({"var": [null, 1]})", R"({"a": 1})", "a variable name must be text"},
      {R"({"var": true})", R"({"a": 1})", "a variable name must be text"},
      {R"({"missing": ["items.3"]})", R"({"items": []})", "a list index is out of range"},
      // A condition of "if" that is still an object is read as a name.
      {R"({"if": [{"var": "o"}, 1, 2]})", R"({"o": {"a": 1}})", "a variable name must be text"},
  };
  ExpectAborts(cases);
}

// Operands given as a single rule are evaluated first, and the result is checked like a written
// one. {"!": {"var": "missing"}} finds nothing, yields null and fails with the same reason as
// {"+": null}.
TEST(AbortTest, Operands) {
  // The "or" in the last row already has true as its first operand, but Gather evaluates the whole
  // list before ListOperation sees it, so the nested "var" still aborts. Short-circuiting would
  // break this row.
  AbortCase cases[] = {
      // Kinds the operator refuses.
      {R"({"?:": [1, "a", "b"]})", "null", "the test of \"?:\" must be a boolean"},
      {R"({"?:": [true, "a"]})", "null", "\"?:\" needs a test and two values"},
      {R"({"in": [1, "123"]})", "null", "only a text can be found in a text"},
      {R"({"in": [5, [[1]]]})", "null", "a range in \"in\" needs a low and a high end"},
      {R"({"in": [5, [true]]})", "null", "a number was expected"},
      {R"({"in": [{"var": "o"}, [{"var": "o"}]]})", R"({"o": {"a": 1}})", "objects cannot be compared"},
      {R"({"set": [{"var": "o"}, 1, 2]})", R"({"o": {}})", "the key of \"set\" must be text"},
      {R"({"set": [{"var": "o"}, "k"]})", R"({"o": {}})", "\"set\" needs an object, a key and a value"},
      {R"({"missing_some": [1, "a"]})", "{}", "\"missing_some\" needs a list of names"},
      {R"({"missing_some": [1]})", "{}", "\"missing_some\" needs a count and a list of names"},
      {R"({"max": null})", "null", "\"max\" and \"min\" need a list"},
      {R"({"+": null})", "null", "the operands must be a list"},
      {R"({"!": {"var": "missing"}})", "{}", "the operands must be a list"},
      {R"({"+": {"var": "o"}})", R"({"o": {"a": 1}})", "the operands must be a list"},
      // Missing operands.
      {R"({"<": []})", "null", "a comparison needs two operands"},
      {R"({"%": []})", "null", "\"%\" needs two operands"},
      {R"({"in": []})", "null", "\"in\" needs a value and where to find it"},
      {R"({"substr": ["abc"]})", "null", "\"substr\" needs a text and a start"},
      // A "substr" range that stays out of bounds.
      {R"({"substr": ["abc", 1, -5]})", "null", "\"substr\" is out of range"},
      {R"({"substr": ["abc", -5, 1]})", "null", "\"substr\" is out of range"},
      // Every branch of "if" is evaluated before the choice.
      {R"({"if": [true, 1, {"+": [1, true]}]})", "null", "a number was expected"},
      // However deep it starts, an abort ends the whole evaluation.
      {R"({"or": [true, {"and": [1, {"+": [1, {"var": "items.0"}]}]}]})", R"({"items": [1]})",
       "a path part needs an object"},
  };
  ExpectAborts(cases);
}

// These operators receive their operands unevaluated, so the written shape is checked as well as
// the values it yields. {"map": {"var": "xs"}} therefore aborts although xs is a list, and a
// written 5 fails with another reason than a subject rule that yields an object.
TEST(AbortTest, PerElementOperators) {
  // The "reduce" row whose rule is 1 needs a non-empty list: over an empty one, such a rule does
  // not abort. A "var" with a default or a numeric name works in ordinary rules but is refused in
  // the "map" and "filter" rules here.
  AbortCase cases[] = {
      {R"({"map": []})", "null", "the operator needs a list of operands"},
      {R"({"map": {"var": "xs"}})", R"({"xs": [1]})", "the operator needs a list of operands"},
      {R"({"map": [[1, 2]]})", "null", "the operator needs a rule for the elements"},
      {R"({"map": [5, {"var": ""}]})", "null", "the subject must be a list or a rule"},
      {R"({"filter": [null, {"var": ""}]})", "null", "the subject must be a list or a rule"},
      {R"({"map": [{"var": "o"}, {"var": ""}]})", R"({"o": {"a": 1}})", "the subject must be a list"},
      // A per-element "var" must name a text.
      {R"({"map": [[1], {"var": ["x", 0]}]})", "null", "a \"var\" in a per-element rule must name a text"},
      {R"({"filter": [[1], {"var": 1}]})", "null", "a \"var\" in a per-element rule must name a text"},
      {R"({"all": [[1]]})", "null", "the operator needs a rule for the elements"},
      {R"({"all": [[1], true]})", "null", "the rule for the elements must be an object"},
      {R"({"some": [{"var": "n"}, {"var": ""}]})", R"({"n": 5})", "the subject must be a list"},
      {R"({"none": [[1], {"var": "k"}]})", R"({"k": 3})",
       "the rule for the elements must be an object"},  // prepared into 3, not a rule
      {R"({"reduce": [[1, 2], {"var": "current"}, 0]})", "null", "the subject of \"reduce\" must be a rule"},
      {R"({"reduce": [{"var": "a"}, {"var": "current"}]})", R"({"a": [1]})",
       "\"reduce\" needs a subject, a rule and an initial value"},
      {R"({"reduce": [{"var": "a"}, 1, 0]})", R"({"a": [1]})", "the rule of \"reduce\" must be an object"},
      {R"({"reduce": [{"var": "a"}, {"var": "current"}, 0]})", R"({"a": 5})",
       "the subject of \"reduce\" must be a list"},
      {R"({"reduce": [5, {"var": "current"}, 0]})", "null", "the subject of \"reduce\" must be a list"},
      {R"({"reduce": ["ab", {"var": "current"}, 0]})", "null", "the subject of \"reduce\" must be a list"},
      {R"({"reduce": [true, {"var": "current"}, 0]})", "null", "the subject of \"reduce\" must be a list"},
  };
  ExpectAborts(cases);
}

}  // namespace
}  // namespace computed::expr::jsonlogic
