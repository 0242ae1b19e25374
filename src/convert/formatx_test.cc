/*
 * Checks the text conversions, the deep copy, the formula scanners and the template filling. Most
 * tests are tables run through one loop, which prints the row's name or input when a row fails, so
 * a new case usually needs only a new row. The kind of each json::Value follows from the C++ type
 * of its literal: 1.0 is a 64-bit float, 0.1f a 32-bit one, -42 signed and 3u unsigned. Changing a
 * suffix therefore changes what a row tests.
 */
#include "convert/formatx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace computed::convert {
namespace {

using json::Array;
using json::MakeObject;
using json::Object;
using json::Value;
using Texts = std::vector<std::string>;

TEST(InterfaceTypeToStringTest, ConvertsEachKind) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Value value;
    std::string want;
  };
  // The float32 row shows the effect of widening before the digits are chosen: 0.1f becomes a
  // 64-bit value slightly above 0.1, whose shortest text is 0.10000000149011612 and not 0.1. The
  // subnormal row needs 323 zeros after the point because its 5 stands at the 324th decimal place.
  const Case cases[] = {
      {"null", nullptr, ""},
      {"map", MakeObject({{"a", 1.0}}), ""},
      {"empty map", Object{}, ""},
      {"list", Array{1.0, "a"}, ""},
      {"true", true, "true"},
      {"false", false, "false"},
      {"negative double", -2.5, "-2.5"},
      {"integral double", 100.0, "100"},
      {"1e21 without exponent", 1e21, "1" + std::string(21, '0')},
      {"small double without exponent", 1.5e-7, "0.00000015"},
      {"smallest subnormal", 5e-324, "0." + std::string(323, '0') + "5"},
      {"shortest digits", 0.1, "0.1"},
      {"sum that is not 0.3", 0.1 + 0.2, "0.30000000000000004"},
      {"float32 widened", 0.1f, "0.10000000149011612"},
      {"float32 exact", -0.5f, "-0.5"},
      {"NaN", std::nan(""), "NaN"},
      {"plus infinity", inf, "+Inf"},
      {"minus infinity", -inf, "-Inf"},
      {"float32 infinity", -std::numeric_limits<float>::infinity(), "-Inf"},
      {"negative zero", -0.0, "-0"},
      {"signed", -42, "-42"},
      {"signed minimum", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"unsigned maximum", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"text", "泵 1", "泵 1"},
      {"empty text", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InterfaceTypeToString(c.value), c.want) << c.name;
  }
}

TEST(InterfaceListToStringListTest, KeepsEmptyTextsAndDropsUnconvertible) {
  struct Case {
    const char* name;
    Array input;
    std::optional<Texts> want;
  };
  // In the mixed row 1.0 gives "1", the empty text stays, and null and the map drop out, which
  // leaves three texts. The last two rows want nullopt, which does not equal an optional holding
  // an empty list, so returning an empty list would fail them.
  const Case cases[] = {
      {"mixed", Array{1.0, "", nullptr, "a", Object{}}, Texts{"1", "", "a"}},
      {"every scalar kind", Array{true, 2, 3u, 0.5f, -1.25}, Texts{"true", "2", "3", "0.5", "-1.25"}},
      {"only an empty text", Array{""}, Texts{""}},
      {"empty input is absent", Array{}, std::nullopt},
      {"nothing convertible is absent", Array{nullptr, Array{}, Object{}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InterfaceListToStringList(c.input), c.want) << c.name;
  }
}

TEST(DeepCopyTest, CopiesShareNothing) {
  const Value scalars[] = {nullptr, true, -3, 7u, 0.25f, 1.5, "x"};
  for (const Value& v : scalars) EXPECT_EQ(DeepCopy(v), v);

  Value original = MakeObject({{"list", Array{1.0, MakeObject({{"k", "v"}})}}, {"n", 2.0}});
  const Value before = original;
  Value copy = DeepCopy(original);
  // ASSERT stops the test here if the copy differs, because the edits below index element 1 of its
  // list and rely on that element being a map.
  ASSERT_EQ(copy, original);
  // The three edits touch a map inside a list, the list itself and the outermost map, so storage
  // shared at any of these levels could let a change reach `original`.
  copy["list"].as_array()[1]["k"] = "changed";
  copy["list"].as_array().emplace_back(3.0);
  copy["added"] = true;
  EXPECT_EQ(original, before);
  // Confirms that the nested edit really landed in the copy; otherwise an unchanged `original`
  // would prove little.
  EXPECT_EQ(copy.Find("list")->as_array()[1].Find("k")->as_string(), "changed");
}

TEST(FormulaLogicMappingTest, CollectsTagIDsAndNodeProps) {
  struct Case {
    const char* formula;
    Texts tag_ids;
    Texts node_props;
  };
  // In "{{{a}}}" the match starts at the first two braces and takes "{a" as its content; removing
  // the braces leaves a. A line break inside the braces prevents a match, so only c is found in
  // that row. "systemVarX" and "tableDataY" lack the dot of the prefixes and count as tag IDs.
  // Empty keys and empty field names are collected like others.
  const Case cases[] = {
      {"{{a}}+{{systemVar.x}}*{{tableData.y}}-{{a}}", {"a"}, {"y"}},
      {"1 + 2", {}, {}},
      {"{{b}}*{{a}}+{{b}}", {"b", "a"}, {}},
      {"{{tableData.a.b}}+{{tableData.a.c}}+{{tableData.d}}", {}, {"a", "d"}},
      {"{{ a }}+{{a}}", {" a ", "a"}, {}},
      {"{{{a}}}", {"a"}, {}},
      {"{{a}}}}", {"a"}, {}},
      {"{{a}", {}, {}},
      {"{{a\nb}}+{{c}}", {"c"}, {}},
      {"{{systemVarX}}+{{tableDataY}}", {"systemVarX", "tableDataY"}, {}},
      {"{{}}", {""}, {}},
      {"{{tableData.}}", {}, {""}},
      {"{{\xff\xfe}}", {"\xff\xfe"}, {}},
      {"{{温度}}*{{tableData.额定}}", {"温度"}, {"额定"}},
  };
  // Both collectors run on each formula, so a row also shows that a key taken by one is left out
  // by the other.
  for (const Case& c : cases) {
    EXPECT_EQ(FormulaLogicMappingTagID(c.formula), c.tag_ids) << c.formula;
    EXPECT_EQ(FormulaLogicMappingNodeProp(c.formula), c.node_props) << c.formula;
  }
}

TEST(TemplateVariableMappingTest, FillsPlaceholders) {
  struct Case {
    const char* tmpl;
    Object mapping;
    std::string want;
  };
  // With a mapped to "{{b}}", the text "{{a}}{{b}}" first becomes "{{b}}{{b}}", and then both
  // placeholders turn into B. In "{{{a}}}" the match ends at the first "}}", so one brace is left
  // over and the result is "1}". The last row stays as it is although its key is in the mapping,
  // because a placeholder cannot span a line break.
  const Case cases[] = {
      {"设备{{tableDataName}}超时{{x}}", MakeObject({{"tableDataName", "泵1"}}), "设备泵1超时"},
      {"no placeholders {here}", MakeObject({{"here", "x"}}), "no placeholders {here}"},
      {"{{ name }}", MakeObject({{" name ", "spaced"}, {"name", "plain"}}), "spaced"},
      {"{{v}}={{v}}", MakeObject({{"v", 2.5}}), "2.5=2.5"},
      {"[{{n}}][{{o}}][{{l}}]", MakeObject({{"n", nullptr}, {"o", Object{}}, {"l", Array{1.0}}}), "[][][]"},
      {"{{f}} {{i}} {{b}}", MakeObject({{"f", 0.1f}, {"i", -7}, {"b", false}}), "0.10000000149011612 -7 false"},
      // Replacements apply to the text as it stands after the previous ones.
      {"{{a}}{{b}}", MakeObject({{"a", "{{b}}"}, {"b", "B"}}), "BB"},
      {"{{{a}}}", MakeObject({{"a", 1.0}}), "1}"},
      {"{{a\n}}", MakeObject({{"a\n", "x"}}), "{{a\n}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TemplateVariableMapping(c.tmpl, c.mapping), c.want) << c.tmpl;
  }
}

}  // namespace
}  // namespace computed::convert
