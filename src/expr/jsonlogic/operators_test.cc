// Every operator's results, one table per operator or family. Rules that must
// abort are gathered in abort_test.cc; the order of the dispatch in
// dispatch_test.cc.

#include <gtest/gtest.h>

#include <cmath>

#include "support/jsonlogic_cases.h"

namespace computed::expr::jsonlogic {
namespace {

using check::Case;
using check::ExpectCases;
using check::EvaluateText;

// Texts are read as numbers, and one that is no number counts as 0, so "abc" plus 2 is 2.
// Subtraction and division run from left to right: 12 / 2 / 3 is 2. A single operand of "-" is
// negated, giving -5 for 5. Without operands "*" gives 1 and the other listed operators give 0.
// The remainder takes the sign of the dividend (-7 % 3 is -1, 7 % -3 is 1), keeps fractions, and
// ignores a third operand.
TEST(OperatorTest, Arithmetic) {
  Case cases[] = {
      {R"({"+": [1, 2, 3.5]})", "null", "6.5"},
      {R"({"+": ["1", 2]})", "null", "3"},
      {R"({"+": []})", "null", "0"},
      {R"({"+": ["abc", 2]})", "null", "2"},
      {R"({"-": [0, 3]})", "null", "-3"},
      {R"({"-": [5, 5, 3]})", "null", "-3"},
      {R"({"-": [5]})", "null", "-5"},
      {R"({"-": []})", "null", "0"},
      {R"({"*": [2, "3", 4]})", "null", "24"},
      {R"({"*": []})", "null", "1"},
      {R"({"/": [12, 2, 3]})", "null", "2"},
      {R"({"/": [1, 4]})", "null", "0.25"},
      {R"({"/": []})", "null", "0"},
      {R"({"%": [7, 3]})", "null", "1"},
      {R"({"%": [-7, 3]})", "null", "-1"},
      {R"({"%": [7, -3]})", "null", "1"},
      {R"({"%": [5.5, 2]})", "null", "1.5"},
      {R"({"%": [7, 3, 100]})", "null", "1"},
      {R"({"abs": -3})", "null", "3"},
      {R"({"abs": ["-2.5"]})", "null", "2.5"},
      {R"({"+": [{"var": "a"}, {"*": [{"var": "b"}, 2]}]})", R"({"a": 1.5, "b": 3})", "7.5"},
  };
  ExpectCases(cases);

  // These results have no JSON text to stand in the table above, so they are checked on the
  // evaluated double itself. Dividing by zero does not abort, and the text "1e400", too large for
  // a double, becomes infinity.
  struct {
    const char* rule;
    double expected;  // not representable in JSON
  } special[] = {
      {R"({"/": [1, 0]})", INFINITY},
      {R"({"/": [-1, 0]})", -INFINITY},
      {R"({"+": ["1e400"]})", INFINITY},
      {R"({"/": [0, 0]})", NAN},
      {R"({"%": [1, 0]})", NAN},
  };
  for (const auto& c : special) {
    auto result = EvaluateText(c.rule, "null");
    // Both assertions come before the value is read: the result must exist and be a number before
    // as_double() is called on it.
    ASSERT_TRUE(result.ok()) << c.rule;
    ASSERT_TRUE(result->is_number()) << c.rule;
    // NaN is unequal even to itself, so the equality check below could never pass for it.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(result->as_double())) << c.rule;
    } else {
      EXPECT_EQ(result->as_double(), c.expected) << c.rule;
    }
  }
}

// An empty list gives the lowest finite double for "max" and the highest for "min", not null or an
// infinity. Texts are converted as in arithmetic: "5" wins as the number 5, and "x" counts as 0,
// which makes it the minimum beside 5.
TEST(OperatorTest, MaxAndMin) {
  Case cases[] = {
      {R"({"max": [-1, -2]})", "null", "-1"},
      {R"({"max": [1, "5", 3]})", "null", "5"},
      {R"({"max": []})", "null", "-1.7976931348623157e308"},
      {R"({"min": [3, 1, 2]})", "null", "1"},
      {R"({"min": []})", "null", "1.7976931348623157e308"},
      {R"({"min": [5, "x"]})", "null", "0"},
  };
  ExpectCases(cases);
}

// Two texts are compared as texts, so "10" is less than "9" because '1' sorts before '9'. One
// number among the two makes the comparison numeric, and 10 is then not less than 9. Null counts
// as 0 against a number. With three operands the middle one is tested against both ends: 1 <= 4
// holds but 4 <= 3 does not, so [1, 4, 3] is false.
TEST(OperatorTest, Comparison) {
  Case cases[] = {
      {R"({"<": [1, 2]})", "null", "true"},
      {R"({"<": [2, 1]})", "null", "false"},
      {R"({"<": ["10", "9"]})", "null", "true"},
      {R"({"<": [10, "9"]})", "null", "false"},
      {R"({">": [2, 1]})", "null", "true"},
      {R"({">": ["b", "a"]})", "null", "true"},
      {R"({"<=": [1, 1]})", "null", "true"},
      {R"({"<=": [1, "1"]})", "null", "true"},
      {R"({"<=": [2, 1]})", "null", "false"},
      {R"({">=": [1, 1]})", "null", "true"},
      {R"({">=": [0, 1]})", "null", "false"},
      {R"({"<": [null, 1]})", "null", "true"},
      // Three operands: a range for "<" and "<=", false for everything else.
      {R"({"<": [1, 2, 3]})", "null", "true"},
      {R"({"<": [1, 1, 3]})", "null", "false"},
      {R"({"<=": [1, 1, 3]})", "null", "true"},
      {R"({"<=": [1, 4, 3]})", "null", "false"},
      {R"({">": [3, 2, 1]})", "null", "false"},
      {R"({">=": [3, 2, 1]})", "null", "false"},
      // A short-circuited range does not read its third operand.
      {R"({"<": [2, 1, true]})", "null", "false"},
  };
  ExpectCases(cases);
}

// Loose equality is not plain conversion to numbers: 0 equals "abc", yet "1.0" does not equal 1,
// while "1" does. Beside a boolean, "x" counts as true. Strict equality also wants the same kind,
// so true and 1 differ. The last row compares two NaN results, which stay unequal.
TEST(OperatorTest, Equality) {
  Case cases[] = {
      {R"({"==": [1, "1"]})", "null", "true"},
      {R"({"===": [1, "1"]})", "null", "false"},
      {R"({"==": [null, ""]})", "null", "true"},
      {R"({"==": [0, "abc"]})", "null", "true"},
      {R"({"==": ["1.0", 1]})", "null", "false"},
      {R"({"==": [true, "x"]})", "null", "true"},
      {R"({"===": [null, null]})", "null", "true"},
      {R"({"===": ["a", "a"]})", "null", "true"},
      {R"({"===": [true, 1]})", "null", "false"},
      {R"({"!=": [1, 2]})", "null", "true"},
      {R"({"!=": [1, "1"]})", "null", "false"},
      {R"({"!==": [1, "1"]})", "null", "true"},
      {R"({"!==": [1, 1]})", "null", "false"},
      {R"({"==": [{"/": [0, 0]}, {"/": [0, 0]}]})", "null", "false"},
  };
  ExpectCases(cases);
}

// Zero, the empty text and the empty list are false; the text "0" and NaN are true. The outer list
// holds the operands, so [[]] passes one empty list, whereas a bare "" is itself the operand.
TEST(OperatorTest, Negation) {
  Case cases[] = {
      {R"({"!": [0]})", "null", "true"},
      {R"({"!": ""})", "null", "true"},
      {R"({"!": [[]]})", "null", "true"},
      {R"({"!": ["0"]})", "null", "false"},
      {R"({"!!": ["0"]})", "null", "true"},
      {R"({"!!": [[]]})", "null", "false"},
      {R"({"!!": {"/": [0, 0]}})", "null", "true"},
  };
  ExpectCases(cases);
}

// "and" does not simply return its last operand. Among numbers the largest wins but never less
// than 0: [3, 7, 5] gives 7, [1, 0] gives 1 and [-1, -2] gives 0. False, an empty text or a list
// is returned at once, even a filled list ahead of a false. Other texts and null are passed over,
// and with nothing else to return the result is true. "or" returns its first true operand
// unchanged, or false, not the last operand, when there is none.
TEST(OperatorTest, AndOr) {
  Case cases[] = {
      {R"({"and": [true, "x"]})", "null", "true"},
      {R"({"and": [1, 0]})", "null", "1"},
      {R"({"and": [true, 0]})", "null", "0"},
      {R"({"and": [-1, -2]})", "null", "0"},
      {R"({"and": [3, 7, 5]})", "null", "7"},
      {R"({"and": [true, false, 1]})", "null", "false"},
      {R"({"and": [1, "", 2]})", "null", "\"\""},
      {R"({"and": [1, [], 2]})", "null", "[]"},
      {R"({"and": [[1], false]})", "null", "[1]"},
      {R"({"and": ["a", null]})", "null", "true"},
      {R"({"and": []})", "null", "true"},
      {R"({"or": [0, ""]})", "null", "false"},
      {R"({"or": [0, "a", 1]})", "null", "\"a\""},
      {R"({"or": [null, [1]]})", "null", "[1]"},
      {R"({"or": []})", "null", "false"},
  };
  ExpectCases(cases);
}

// "if" reads its operands as pairs of condition and value, with an odd last one as the
// alternative. In [0, "a", "", "b", "c"] both conditions are false, so "c" is left. Without an
// alternative the result is null, and a lone operand, bare or in a list, is returned as its own
// value.
TEST(OperatorTest, TernaryAndIf) {
  Case cases[] = {
      {R"({"?:": [true, 1, 2]})", "null", "1"},
      {R"({"?:": [false, 1, 2]})", "null", "2"},
      {R"({"if": [false, 1, 2]})", "null", "2"},
      {R"({"if": [false, 1]})", "null", "null"},
      {R"({"if": [true, "a", false, "b", "c"]})", "null", "\"a\""},
      {R"({"if": [false, "a", true, "b", "c"]})", "null", "\"b\""},
      {R"({"if": [0, "a", "", "b", "c"]})", "null", "\"c\""},
      {R"({"if": [false, "a", false, "b"]})", "null", "null"},
      {R"({"if": []})", "null", "null"},
      {R"({"if": ["x"]})", "null", "\"x\""},
      {R"({"if": 5})", "null", "5"},
      {R"({"if": [{"var": "t"}, {"var": "a"}, "none"]})", R"({"t": 1, "a": [2]})", "[2]"},
  };
  ExpectCases(cases);
}

// A list inside the searched list is a range with both ends included, so 10 lies in ["1", "10"]
// and 15 falls between [1, 10] and [20, 30]. Texts are ranged as texts: "10" lies between "1" and
// "2", though the number 10 would not. Matching plain elements depends on the side: the number 2
// finds "2", but the text "2" does not find 2. An object among the elements, or a number in place
// of the list, gives false instead of aborting.
TEST(OperatorTest, In) {
  Case cases[] = {
      {R"({"in": ["b", "abc"]})", "null", "true"},
      {R"({"in": ["d", "abc"]})", "null", "false"},
      {R"({"in": ["", "abc"]})", "null", "true"},
      {R"({"in": [5, [[1, 10]]]})", "null", "true"},
      {R"({"in": [5, [[1, 10], [20, 30]]]})", "null", "true"},
      {R"({"in": [25, [[1, 10], [20, 30]]]})", "null", "true"},
      {R"({"in": [15, [[1, 10], [20, 30]]]})", "null", "false"},
      {R"({"in": [10, [["1", "10"]]]})", "null", "true"},
      {R"({"in": ["b", [["a", "c"]]]})", "null", "true"},
      {R"({"in": ["10", [["1", "2"]]]})", "null", "true"},
      {R"({"in": [2, ["2"]]})", "null", "true"},
      {R"({"in": ["2", [2]]})", "null", "false"},
      {R"({"in": ["a", ["b", "a"]]})", "null", "true"},
      {R"({"in": [true, [1, true]]})", "null", "true"},
      {R"({"in": [null, ["", null]]})", "null", "true"},
      {R"({"in": ["a", [{"var": "o"}]]})", R"({"o": {"a": 1}})", "false"},
      {R"({"in": [1, 5]})", "null", "false"},
      {R"({"in": [{"var": "x"}, [3, 2, 1]]})", R"({"x": 1})", "true"},
  };
  ExpectCases(cases);
}

// With a list of operands, white space at the ends of the result is dropped, including the
// ideographic and the no-break space; a bare text keeps its spaces. Null adds nothing, and 1e21 is
// written out in digits without an exponent.
TEST(OperatorTest, Cat) {
  Case cases[] = {
      {R"({"cat": [" a", 1.5, "b "]})", "null", "\"a1.5b\""},
      {R"({"cat": " a "})", "null", "\" a \""},
      {R"({"cat": ["x", null, 1e21]})", "null", "\"x1000000000000000000000\""},
      {R"({"cat": ["\u3000x\u00a0", "\n"]})", "null", "\"x\""},
      {R"({"cat": ["\u00e9 "]})", "null", "\"\u00e9\""},
      {R"({"cat": []})", "null", "\"\""},
      {R"({"cat": 5})", "null", "\"5\""},
      {R"({"cat": [{"var": "a"}, "-", {"var": "b"}]})", R"({"a": "x", "b": 2})", "\"x-2\""},
  };
  ExpectCases(cases);
}

// Positions count characters, not bytes, as the accented and Chinese rows show. A negative start
// counts from the end, and a negative length leaves that many characters off the end: "hello" from
// 1 with -1 is "ell". A start of -5 on three characters gives "bc", not the whole text. Fractions
// are cut, so 1.9 acts as 1. A fourth operand makes the text come back whole, not as "ab".
TEST(OperatorTest, Substr) {
  Case cases[] = {
      {R"({"substr": ["hello", 1, 3]})", "null", "\"ell\""},
      {R"({"substr": ["hello", -3]})", "null", "\"llo\""},
      {R"({"substr": ["hello", 1, -1]})", "null", "\"ell\""},
      {R"({"substr": ["abc", -5]})", "null", "\"bc\""},
      {R"({"substr": ["abc", 5]})", "null", "\"\""},
      {R"({"substr": ["abc", 1, 0]})", "null", "\"\""},
      {R"({"substr": ["abc", "1", "1"]})", "null", "\"b\""},
      {R"({"substr": ["abc", 1.9]})", "null", "\"bc\""},
      {R"({"substr": ["h\u00e9llo", 1, 3]})", "null", "\"\u00e9ll\""},
      {R"({"substr": ["\u6c49\u5b57abc", 1]})", "null", "\"\u5b57abc\""},
      {R"({"substr": ["\u6c49\u5b57abc", -2]})", "null", "\"bc\""},
      {R"({"substr": [12345, 1, 2]})", "null", "\"23\""},
      {R"({"substr": ["abc", 0, 2, 9]})", "null", "\"abc\""},
  };
  ExpectCases(cases);
}

// Only one level is flattened, so [[4]] adds [4]. A null operand disappears, but a null inside a
// list operand stays. An object that a rule computes is dropped too. Rules inside a literal list
// are not evaluated and come out as they were written.
TEST(OperatorTest, Merge) {
  Case cases[] = {
      {R"({"merge": [1, [2, 3], [[4]]]})", "null", "[1, 2, 3, [4]]"},
      {R"({"merge": [null]})", "null", "[]"},
      {R"({"merge": [[null]]})", "null", "[null]"},
      {R"({"merge": 5})", "null", "[5]"},
      {R"({"merge": null})", "null", "[]"},
      {R"({"merge": []})", "null", "[]"},
      {R"({"merge": [{"var": "o"}, 1]})", R"({"o": {"a": 1}})", "[1]"},
      {R"({"merge": [[{"var": "o"}]]})", R"({"o": {"a": 1}})", R"([{"var": "o"}])"},
      {R"({"merge": [[[{"var": "o"}]]]})", R"({"o": {"a": 1}})", R"([[{"var": "o"}]])"},
      {R"({"merge": [{"var": "xs"}, "z"]})", R"({"xs": ["x", "y"]})", R"(["x", "y", "z"])"},
  };
  ExpectCases(cases);
}

// An empty name, null or an empty list gives the whole data, but an empty name with a default
// gives the default. The default replaces a value that is not found, not a false one: a stored 0
// stays 0. A third operand makes the result null. Empty steps are skipped, so "x..y" reads y
// inside x. A step into the number 5 is passed over, and "a.b" then finds the b beside a, whereas
// a null at a gives null.
TEST(OperatorTest, Var) {
  Case cases[] = {
      {R"({"var": "a"})", R"({"a": 1})", "1"},
      {R"({"var": ["a"]})", R"({"a": 1})", "1"},
      {R"({"var": ""})", R"({"a": 1})", R"({"a": 1})"},
      {R"({"var": null})", R"({"a": 1})", R"({"a": 1})"},
      {R"({"var": []})", R"({"a": 1})", R"({"a": 1})"},
      {R"({"var": "var.t1"})", R"({"var": {"t1": 1.5}, "node": {}})", "1.5"},
      {R"({"var": ["x.y", 7]})", R"({"x": {}})", "7"},
      {R"({"var": ["a", 3]})", R"({"a": 0})", "0"},
      {R"({"var": ["a", 3]})", "null", "3"},
      {R"({"var": ["a", 3, 4]})", R"({})", "null"},
      {R"({"var": ["", 5]})", R"({"a": 1})", "5"},
      {R"({"var": "missing"})", R"({"a": 1})", "null"},
      {R"({"var": "a.b"})", R"({"a": null})", "null"},
      {R"({"var": "items.1"})", R"({"items": [10, 20]})", "20"},
      {R"({"var": "items.1.v"})", R"({"items": [{"v": 1}, {"v": 2}]})", "2"},
      {R"({"var": "0"})", R"({"0": "zero"})", "\"zero\""},
      {R"({"var": 1})", "[10, 20]", "20"},
      {R"({"var": 1})", "null", "null"},
      {R"({"var": "a.b"})", R"({"a": 5, "b": 7})", "7"},
      {R"({"var": ".x"})", R"({"x": 1})", "1"},
      {R"({"var": "x..y"})", R"({"x": {"y": 2}})", "2"},
      {R"({"var": ["..", 6]})", R"({"x": 1})", "6"},
      {R"({"var": {"cat": ["a", ".b"]}})", R"({"a": {"b": "ab"}})", "\"ab\""},
  };
  ExpectCases(cases);
}

// A value that is null counts as missing, one that is 0 does not. "missing_some" returns an empty
// list once enough names are found; otherwise it returns all the absent ones: with 2 wanted and
// only a present, both b and c are listed. The wanted count may be a text.
TEST(OperatorTest, MissingAndMissingSome) {
  Case cases[] = {
      {R"({"missing": ["a", "b"]})", R"({"a": 1})", R"(["b"])"},
      {R"({"missing": "a"})", R"({})", R"(["a"])"},
      {R"({"missing": ["a.b", "a.c"]})", R"({"a": {"b": null, "c": 0}})", R"(["a.b"])"},
      {R"({"missing": []})", R"({})", "[]"},
      {R"({"missing": {"merge": ["a", "b"]}})", R"({"b": 2})", R"(["a"])"},
      {R"({"missing_some": [1, ["a", "b", "c"]]})", R"({"a": 1})", "[]"},
      {R"({"missing_some": [2, ["a", "b", "c"]]})", R"({"a": 1})", R"(["b", "c"])"},
      {R"({"missing_some": ["2", ["a", "b"]]})", R"({"a": 1, "b": 2})", "[]"},
      {R"({"missing_some": [1.9, ["a", "b"]]})", R"({})", R"(["a", "b"])"},
  };
  ExpectCases(cases);
}

// An existing key is overwritten, and a subject that is not an object is returned unchanged. Rules
// inside a list value are evaluated, so o.a becomes 2 in [2, 3]. In the last row the inner result
// serves as the subject of the outer "set".
TEST(OperatorTest, Set) {
  Case cases[] = {
      {R"({"set": [{"var": "o"}, "k", 1]})", R"({"o": {"a": 2}})", R"({"a": 2, "k": 1})"},
      {R"({"set": [{"var": "o"}, "a", 5]})", R"({"o": {"a": 2}})", R"({"a": 5})"},
      {R"({"set": [5, "k", 1]})", "null", "5"},
      {R"({"set": [{"var": "o"}, "k", [{"var": "o.a"}, 3]]})", R"({"o": {"a": 2}})", R"({"a": 2, "k": [2, 3]})"},
      // The value is evaluated once more: an object result is read as a rule.
      {R"({"set": [{"var": "o"}, "k", {"var": "p"}]})", R"({"o": {}, "p": {"!": 0}})", R"({"k": true})"},
      {R"({"set": [{"set": [{"var": "o"}, "x", 1]}, "y", 2]})", R"({"o": {}})", R"({"x": 1, "y": 2})"},
  };
  ExpectCases(cases);
}

// "map" drops results that are false unless they are numbers, so its list can be shorter than the
// subject and positions need not match: of false, true, true only two remain. "filter" tests the
// result but keeps the element. A null subject gives an empty list before the rule is looked for,
// which is why one operand is enough there. With v in both places the outer 9 wins; the leading
// dot in ".v" reaches the element's 1.
TEST(OperatorTest, FilterAndMap) {
  Case cases[] = {
      {R"({"map": [[1, 2, 3], {">": [{"var": ""}, 1]}]})", "null", "[true, true]"},
      {R"({"filter": [[1, 2, 3], {">": [{"var": ""}, 1]}]})", "null", "[2, 3]"},
      {R"({"map": [{"var": "xs"}, {"*": [{"var": ""}, 2]}]})", R"({"xs": [1, 2]})", "[2, 4]"},
      {R"({"map": [[0, 1, "", null, [], "a"], {"var": ""}]})", "null", R"([0, 1, "a"])"},
      {R"({"map": [{"var": "none"}, {"var": ""}]})", "null", "[]"},
      {R"({"filter": [{"var": "none"}]})", "{}", "[]"},
      {R"({"filter": [{"var": "xs"}, {"var": ".ok"}]})", R"({"xs": [{"ok": true, "n": 1}, {"ok": false, "n": 2}]})",
       R"([{"ok": true, "n": 1}])"},
      // A literal subject is not evaluated.
      {R"({"filter": [[{"var": "a"}], true]})", R"({"a": 1})", R"([{"var": "a"}])"},
      // The per-element rule sees the outer data first, then the element.
      {R"({"map": [{"var": "xs"}, {"+": [{"var": "k"}, {"var": ""}]}]})", R"({"xs": [1, 2], "k": 10})", "[11, 12]"},
      {R"({"map": [{"var": "xs"}, {"var": "v"}]})", R"({"xs": [{"v": 1}, {"v": 2}]})", "[1, 2]"},
      {R"({"map": [{"var": "xs"}, {"var": "v"}]})", R"({"xs": [{"v": 1}], "v": 9})", "[9]"},
      {R"({"map": [{"var": "xs"}, {"var": ".v"}]})", R"({"xs": [{"v": 1}], "v": 9})", "[1]"},
      {R"({"map": [{"var": "xs"}, [{"var": ""}, 0]]})", R"({"xs": [1]})", "[[1, 0]]"},
  };
  ExpectCases(cases);
}

// A false subject is answered before the rule is needed: "none" is true, while "all" and "some"
// are false, so "all" does not hold for an empty list. The literal 5 is neither list nor rule and
// is treated as null, hence true for "none" with a single operand. In the last row "min" comes
// from the outer data and ".v" from each element.
TEST(OperatorTest, AllNoneSome) {
  Case cases[] = {
      {R"({"all": [[1, 2, 3], {">": [{"var": ""}, 0]}]})", "null", "true"},
      {R"({"all": [[1, -1], {">": [{"var": ""}, 0]}]})", "null", "false"},
      {R"({"some": [[-1, 2], {">": [{"var": ""}, 0]}]})", "null", "true"},
      {R"({"some": [[-1, -2], {">": [{"var": ""}, 0]}]})", "null", "false"},
      {R"({"none": [[-1, -2], {">": [{"var": ""}, 0]}]})", "null", "true"},
      {R"({"none": [[-1, 2], {">": [{"var": ""}, 0]}]})", "null", "false"},
      {R"({"all": [[], {">": [{"var": ""}, 0]}]})", "null", "false"},
      {R"({"none": [[], {">": [{"var": ""}, 0]}]})", "null", "true"},
      {R"({"some": [[], {">": [{"var": ""}, 0]}]})", "null", "false"},
      {R"({"all": [{"var": "missing"}, {">": [{"var": ""}, 0]}]})", "{}", "false"},
      {R"({"none": [5]})", "null", "true"},
      {R"({"all": [{"var": "xs"}, {">=": [{"var": ".v"}, {"var": "min"}]}]})",
       R"({"xs": [{"v": 3}, {"v": 4}], "min": 3})", "true"},
  };
  ExpectCases(cases);
}

// The first row runs 0 + 1, 1 + 2, 3 + 3 and ends at 6. The accumulator is always a number: a
// starting "2" becomes 2, and the texts "10" and "20" from "cat" are converted after each step. A
// null result leaves it alone, so 4 survives. A null subject gives 0 and ignores the starting
// value, while an empty list returns that value. In the last row k is not visible, or the result
// would be 100.
TEST(OperatorTest, Reduce) {
  Case cases[] = {
      {R"({"reduce": [{"var": "a"}, {"+": [{"var": "current"}, {"var": "accumulator"}]}, 0]})", R"({"a": [1, 2, 3]})",
       "6"},
      {R"({"reduce": [{"var": "a"}, {"*": [{"var": "current"}, {"var": "accumulator"}]}, "2"]})",
       R"({"a": [3, 4]})", "24"},
      {R"({"reduce": [{"var": "none"}, {"var": "current"}, 5]})", "{}", "0"},
      {R"({"reduce": [{"var": "none"}]})", "{}", "0"},
      {R"({"reduce": [{"var": "n"}, {"var": "current"}, 5]})", R"({"n": null})", "0"},
      // A subject that is not a rule stands as it is: null gives 0 as well.
      {R"({"reduce": [null, {"var": "current"}, 5]})", "{}", "0"},
      {R"({"reduce": [null]})", "null", "0"},
      {R"({"reduce": [{"if": [false, 1]}, {"var": "current"}, 5]})", "{}", "0"},
      {R"({"reduce": [{"var": "e"}, {"var": "current"}, "3"]})", R"({"e": []})", "3"},
      {R"({"reduce": [{"var": "a"}, {"var": "nothing"}, 4]})", R"({"a": [1, 2]})", "4"},
      {R"({"reduce": [{"var": "a"}, {"cat": [{"var": "current"}, "0"]}, 0]})", R"({"a": [1, 2]})", "20"},
      // The outer data is out of sight of the rule.
      {R"({"reduce": [{"var": "a"}, {"if": [{"var": "k"}, 100, {"+": [{"var": "accumulator"}, {"var": "current"}]}]}, 0]})",
       R"({"a": [1, 2], "k": 5})", "3"},
  };
  ExpectCases(cases);
}

// One operand is only tested for truth: "var.t1" is a filled text and gives true although the
// value at that path is 0, so no lookup takes place. Two operands are compared loosely, and three
// give false.
TEST(OperatorTest, VarrateIsNoOperator) {
  Case cases[] = {
      {R"({"varrate": "var.t1"})", R"({"var": {"t1": 0}})", "true"},
      {R"({"varrate": ""})", "null", "false"},
      {R"({"varrate": ["a", "a"]})", "null", "true"},
      {R"({"varrate": [1, 2]})", "null", "false"},
      {R"({"varrate": [1, 2, 3]})", "null", "false"},
  };
  ExpectCases(cases);
}

}  // namespace
}  // namespace computed::expr::jsonlogic
