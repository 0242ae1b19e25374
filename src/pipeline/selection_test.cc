/*
 * Tests each selection step on its own, with tags built in memory: the choice of logic, its names,
 * the constants, the offline timeout, the trigger walk and the places of the result. Obj turns
 * JSON text into an object and Computed wraps such text in a compute tag, so a case reads much
 * like a stored definition. A selected logic points into the tag of its case, which is why the
 * case tables stay alive for the whole loop.
 */
#include "pipeline/selection.h"

#include <gtest/gtest.h>

#include <limits>

#include "json/reader.h"

namespace computed::pipeline {
namespace {

// Bad JSON in a case fails the test through EXPECT_TRUE, and the empty object returned then lets
// the remaining cases run.
json::Object Obj(std::string_view text) {
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed && parsed->is_object()) << text;
  return parsed && parsed->is_object() ? parsed->as_object() : json::Object{};
}

// Empty `logic` text leaves the tag's Logic unset, which differs from "{}", a present but empty
// object.
entity::Tag Computed(std::string_view logic, std::string formula = "") {
  entity::Tag tag;
  tag.ID = "p";
  tag.Type = "compute";
  if (!logic.empty()) tag.Logic = Obj(logic);
  tag.FormulaLogic = std::move(formula);
  return tag;
}

TEST(SelectLogicTest, KindByTypeAndWhatIsPresent) {
  struct Case {
    std::string name;
    entity::Tag tag;
    std::optional<LogicKind> want;
    std::string rule;  // the selected rule's JSON, for JSON logic
  };
  // The cases pair types with contents that do not match them, since the type alone does not
  // settle the kind: "jsonlogic" whose "logic" is 5 has no rule and falls to the formula.
  const Case cases[] = {
      {"formulaLogic type with a rule is JSON logic", Computed(R"({"type":"formulaLogic","logic":{"+":[1,2]}})", "{{a}}"),
       LogicKind::kJsonLogic, R"({"+":[1,2]})"},
      {"no type: the whole object is the rule", Computed(R"({"==":[{"var":"var.a"},1]})"), LogicKind::kJsonLogic,
       R"({"==":[{"var":"var.a"},1]})"},
      {"jsonlogic type without a rule falls to the formula", Computed(R"({"type":"jsonlogic","logic":5})", "{{a}}*2"),
       LogicKind::kFormula, ""},
      {"jsLogic type: the script", Computed(R"({"type":"jsLogic","jsLogic":"{{a}}"})", ""), LogicKind::kScript, ""},
      {"jsLogic type with a formula: the formula first", Computed(R"({"type":"jsLogic","jsLogic":"{{a}}"})", "{{a}}"),
       LogicKind::kFormula, ""},
      {"jsLogic type whose script is not text", Computed(R"({"type":"jsLogic","jsLogic":7})", ""), std::nullopt, ""},
      {"a type that is not text counts as absent", Computed(R"({"type":1})"), LogicKind::kJsonLogic, R"({"type":1})"},
      {"nothing at all", Computed(""), std::nullopt, ""},
      {"an empty rule and no formula", Computed(R"({"type":"jsonlogic","logic":{}})"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logic = SelectLogic(c.tag);
    ASSERT_EQ(logic.has_value(), c.want.has_value());
    // Cases that want no logic end here, as there is nothing to dereference.
    if (!logic) continue;
    EXPECT_EQ(logic->kind, *c.want);
    if (logic->kind == LogicKind::kJsonLogic) {
      // Compared by content, because the rule is either the inner "logic" object or the whole one,
      // depending on the type.
      EXPECT_EQ(*logic->rule, Obj(c.rule));
    }
    if (logic->kind == LogicKind::kFormula) {
      EXPECT_EQ(logic->formula, c.tag.FormulaLogic);
    }
  }
}

TEST(ExtractVariablesTest, NamesByLanguage) {
  struct Case {
    std::string name;
    entity::Tag tag;
    std::vector<std::string> tags, node_props;
    bool fails = false;
  };
  // The formula names {{a}} twice but yields it once, and {{systemVar.k}} lands in neither list.
  // In the script "b_@online" keeps its suffix among the tags, while the node property loses its
  // prefix.
  const Case cases[] = {
      {"formula", Computed("", "{{a}} + {{tableData.area}} * {{b}} - {{a}} + {{systemVar.k}}"), {"a", "b"}, {"area"}},
      {"JSON logic", Computed(R"({"+":[{"var":"var.t1"},{"var":"tableData.area"}]})"), {"t1"}, {"area"}},
      {"script", Computed(R"({"type":"jsLogic","jsLogic":"{{a}} {{b_@online}} {{#$tableData.area}} {{#$systemVariables.k}}"})"),
       {"a", "b_@online"}, {"area"}},
      {"script that does not parse", Computed(R"({"type":"jsLogic","jsLogic":"{# never closed"})"), {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logic = SelectLogic(c.tag);
    // Selection has to succeed even for the script that does not parse: the text is first read by
    // ExtractVariables, where the failure is expected.
    ASSERT_TRUE(logic);
    auto names = ExtractVariables(*logic);
    ASSERT_EQ(names.ok(), !c.fails);
    if (!names) continue;
    EXPECT_EQ(names->tags, c.tags);
    EXPECT_EQ(names->node_props, c.node_props);
  }
}

TEST(InputConstantsTest, NumbersOfInputTagsOnly) {
  entity::Tag number{.ID = "k", .Type = "input", .Value = 2.5};
  entity::Tag text{.ID = "s", .Type = "input", .Value = "x"};
  entity::Tag unnamed{.Type = "input", .Value = 1.0};
  entity::Tag computed{.ID = "c", .Type = "compute", .Value = 9.0};
  int missing = 0;
  // One tag for each outcome: "k" is kept, "s" is dropped for its text value, the one without an
  // ID only raises the count, and the compute tag is ignored despite its number.
  auto constants = InputConstants({&number, &text, &unnamed, &computed}, [&] { ++missing; });
  EXPECT_EQ(constants, (std::unordered_map<std::string, double>{{"k", 2.5}}));
  EXPECT_EQ(missing, 1);
}

TEST(OfflineTimeoutTest, FirstSettingThatApplies) {
  struct Case {
    double device_timeout, device_interval, model_timeout, model_interval;
    int64_t want;
  };
  // Each row leaves one more setting at 0 to reach the next in line. Fractions are cut after the
  // multiplication: 2.5 * 3 = 7.5 gives 7, where cutting first would give 6.
  const Case cases[] = {
      {20.7, 10, 5, 5, 20},  {0, 10, 5, 5, 30},  {0, 0, 45, 5, 45},
      {0, 0, 0, 2.5, 7},     {0, 0, 0, 0, 600},
      // Settings beyond a 64-bit count of seconds saturate.
      {1e300, 0, 0, 0, std::numeric_limits<int64_t>::max()}, {0, -1e300, 0, 0, std::numeric_limits<int64_t>::min()},
      {0, 0, 0, 1e19, std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    entity::TableFunctionDataSchemaStruct device;
    device.Settings.Device.Settings.Network.Timeout = c.device_timeout;
    device.Settings.Device.Settings.Interval = c.device_interval;
    entity::TableFunctionSchemaStruct model;
    model.Device.Settings.Network.Timeout = c.model_timeout;
    model.Device.Settings.Interval = c.model_interval;
    EXPECT_EQ(OfflineTimeout(device, model), c.want) << c.device_timeout << " " << c.device_interval;
  }
}

TEST(WalkTriggerTest, TriggerLatestValuesAndCarriedDecimalPlaces) {
  const std::unordered_map<std::string, double> stored = {{"t1", 1.5}, {"t9", 9}};
  // Stands in for the store of latest values; a name it lacks, such as "t2", must simply be absent
  // from `logic_map`.
  auto latest = [&](const std::string& name) -> std::optional<double> {
    auto it = stored.find(name);
    return it == stored.end() ? std::nullopt : std::optional(it->second);
  };
  struct Case {
    std::string name;
    std::vector<std::string> names;
    json::Object fields;
    std::unordered_map<std::string, int> fix_map;
    int fix_before;
    std::optional<std::string> want;
    int fix_after;
    json::Object logic_map;
  };
  // In the last case the places go from 2 to 0 at "t9" and to 3 at "t1", and the trigger "t2",
  // having none, leaves 3. In the second case "t3" is also in the message, but the walk has
  // stopped at "t2", so its 5 places never count.
  const Case cases[] = {
      {"not concerned: no trigger, latest values taken, places still carried",
       {"t1", "t2"}, json::MakeObject({{"t3", 1.0}}), {{"t1", 4}}, 2, std::nullopt, 4, json::MakeObject({{"t1", 1.5}})},
      {"the first field of the message triggers; earlier names from the store",
       {"t1", "t2", "t3"}, json::MakeObject({{"t2", 7.0}, {"t3", 8.0}}), {{"t2", 1}, {"t3", 5}}, 2, "t2", 1,
       json::MakeObject({{"t1", 1.5}})},
      {"an unresolved trigger keeps the places carried over",
       {"t2"}, json::MakeObject({{"t2", 7.0}}), {}, 1, "t2", 1, {}},
      {"the last resolved name before the trigger counts",
       {"t9", "t1", "t2"}, json::MakeObject({{"t2", 7.0}}), {{"t9", 0}, {"t1", 3}}, 2, "t2", 3,
       json::MakeObject({{"t1", 1.5}, {"t9", 9.0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, since the walk writes to it and one case must not carry its
    // places into the next.
    int fix = c.fix_before;
    json::Object logic_map;
    EXPECT_EQ(WalkTrigger(c.names, c.fields, c.fix_map, fix, latest, logic_map), c.want);
    EXPECT_EQ(fix, c.fix_after);
    EXPECT_EQ(logic_map, c.logic_map);
  }
}

TEST(ResultPlacesTest, TheComputedTagsOwnPlacesElseThoseCarriedOver) {
  struct Case {
    std::string name;
    json::Value fixed;  // the computed tag's own "fixed"
    int carried;
    int want;
  };
  // `carried` differs from the tag's own number wherever that should win, so a mix-up of the two
  // would show. The values 0 and -1 make sure that a set number is not mistaken for a missing one.
  const Case cases[] = {
      {"own places govern over fewer carried", json::Value(1.0), 3, 1},
      {"own places govern over more carried", json::Value(4.0), 1, 4},
      {"own zero governs (three places when rounding)", json::Value(0.0), 2, 0},
      {"own places are truncated like a received tag's", json::Value(2.9), 3, 2},
      {"own negative places govern, and rounding refuses them", json::Value(-1.0), 2, -1},
      {"no own places: the carried ones stand", json::Value(), 3, 3},
      {"no own places on the first computed tag: the start of 2", json::Value(), 2, 2},
      {"own places that are no number: the carried ones stand", json::Value("two"), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule plays no part in the outcome; only "fixed" and the carried places do.
    entity::Tag tag = Computed(R"({"+":[{"var":"var.t1"},1]})");
    tag.Fixed = c.fixed;
    EXPECT_EQ(ResultPlaces(tag, c.carried), c.want);
  }
}

TEST(FirstPlainNumberTest, TagIDsThatAreNumbers) {
  struct Case {
    std::vector<std::string> names;
    std::string want;  // empty: none
  };
  // The first match is wanted, hence "123" and not "-1.5". A sign and a fraction are accepted, but
  // "1e3" and "1." are not plain numbers here.
  const Case cases[] = {{{"a", "123", "-1.5"}, "123"}, {{"a", "1e3", "1."}, ""}, {{}, ""}, {{"t", "-0.5"}, "-0.5"}};
  for (const Case& c : cases) {
    const std::string* found = FirstPlainNumber(c.names);
    // Null is mapped to empty text, which the table uses for none.
    EXPECT_EQ(found ? *found : "", c.want);
  }
}

}  // namespace
}  // namespace computed::pipeline
