/*
 * Parses small JSON rules and compares the names that the two collectors append with the expected
 * ones. The table test runs both collectors on each rule, so an empty expected list also asserts
 * that a collector ignores the other's references. Names are sorted before comparison wherever
 * more than one new name could arrive in either order.
 */
#include "convert/jsonlogic_vars.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "json/reader.h"

namespace computed::convert {
namespace {

using Texts = std::vector<std::string>;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A rule that does
// not parse to a map is reported and replaced by an empty one, so the test continues without
// reading a failed result.
json::Object ParseRule(const std::string& text) {
  auto rule = json::Parse(text);
  EXPECT_TRUE(rule.ok() && rule->is_object()) << text;
  return rule.ok() && rule->is_object() ? rule->as_object() : json::Object{};
}

// Only the set of collected names is defined, not their order.
Texts Sorted(Texts names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(JsonLogicVarsTest, VarUnderIfIsNotCollected) {
  // The list under "+" holds maps, and each is walked with its own keys. That is why "var.t3" is
  // seen under "if" and left out, while "var.t2" keeps the key "var" through its list.
  const json::Object rule = ParseRule(R"({"+": [
      {"var": "var.t1"},
      {"var": ["var.t2", 0]},
      {"var": "tableData.p"},
      {"if": ["var.t3"]}]})");
  Texts tags;
  GetJsonLogicVarListPointVar(rule, tags);
  EXPECT_EQ(Sorted(tags), (Texts{"t1", "t2"}));
  Texts fields;
  GetJsonLogicVarListNode(rule, fields);
  EXPECT_EQ(fields, (Texts{"p"}));
}

TEST(JsonLogicVarsTest, CollectsEachReferenceOnce) {
  struct Case {
    const char* name;
    const char* rule;
    Texts tags;
    Texts fields;
  };
  // Rows worth tracing: "varrate.t6.x" gives t6, the piece between the first two dots. In the row
  // with a map in a list, "var.x" sits under "if" although the list around it sits under "var", so
  // only y is collected.
  const Case cases[] = {
      {"same tag twice", R"({"+": [{"var": "var.t1"}, {"var": "var.t1"}, {"var": "varrate.t1"}]})", {"t1"}, {}},
      {"same field twice", R"({"+": [{"var": "tableData.a"}, {"varrate": "tableData.a"}]})", {}, {"a"}},
      {"varrate key and prefix", R"({"varrate": "varrate.t5", "var": "varrate.t6.x"})", {"t5", "t6"}, {}},
      {"var prefix under varrate", R"({"varrate": "var.t7"})", {"t7"}, {}},
      {"second piece only", R"({"var": "var.t1.x.y"})", {"t1"}, {}},
      {"field keeps its dots", R"({"var": "tableData.a.b"})", {}, {"a.b"}},
      {"bare prefixes", R"({"max": [{"var": "var."}, {"var": "tableData."}]})", {""}, {""}},
      {"lists nested in lists keep the key", R"({"var": [["var.a", ["var.b", "tableData.c"]]]})", {"a", "b"}, {"c"}},
      {"map in a list is walked with its own keys", R"({"var": [{"if": "var.x"}, {"var": "var.y"}]})", {"y"}, {}},
      {"other keys", R"({"if": "var.t3", "val": "var.t4", "tableData": "tableData.f"})", {}, {}},
      {"texts without the prefix", R"({"var": ["t1", "variable.x", "Var.t2", "tableDatax", "tableData"]})", {}, {}},
      {"other kinds are skipped", R"({"var": [null, true, 1.5], "varrate": null, "x": {"var": 3}})", {}, {}},
      {"deep nesting", R"({"and": [{"or": [{">": [{"var": "var.deep"}, {"var": "tableData.lim"}]}]}]})", {"deep"},
       {"lim"}},
  };
  for (const Case& c : cases) {
    const json::Object rule = ParseRule(c.rule);
    Texts tags;
    GetJsonLogicVarListPointVar(rule, tags);
    // The expected names are sorted too, so a row may list them in any order.
    EXPECT_EQ(Sorted(tags), Sorted(c.tags)) << c.name;
    Texts fields;
    GetJsonLogicVarListNode(rule, fields);
    EXPECT_EQ(Sorted(fields), Sorted(c.fields)) << c.name;
  }
}

TEST(JsonLogicVarsTest, AppendsToWhatTheListHolds) {
  const json::Object rule = ParseRule(R"({"+": [{"var": "var.t1"}, {"var": "var.t2"}, {"var": "tableData.f"}]})");
  // t1 is already present and is not added again, and "other" stays although the rule never
  // mentions it. Only t2 is new and goes to the end, so the exact order can be compared here.
  Texts tags{"t1", "other"};
  GetJsonLogicVarListPointVar(rule, tags);
  EXPECT_EQ(tags, (Texts{"t1", "other", "t2"}));
  Texts fields{"f"};
  GetJsonLogicVarListNode(rule, fields);
  EXPECT_EQ(fields, (Texts{"f"}));
}

}  // namespace
}  // namespace computed::convert
