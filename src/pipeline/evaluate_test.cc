/*
 * Tests the evaluation and rounding of a computed tag without a broker or record source. The
 * fixture compiles a tag, builds the Evaluation around one fixed device and calls the real
 * evaluators. The table tests check both the value and the captured log, because a failure shows
 * itself to the caller only as an empty optional. Script tests come last and also cover the state
 * that scripts keep between runs.
 */
#include "pipeline/evaluate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/reader.h"
#include "support/captured_log.h"

namespace computed::pipeline {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A bad literal marks
// the test as failed and continues with an empty object.
json::Object Obj(std::string_view text) {
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed && parsed->is_object()) << text;
  return parsed && parsed->is_object() ? parsed->as_object() : json::Object{};
}

// One computed tag's evaluation for device "d1" of model "m1".
class EvaluateTest : public ::testing::Test {
 protected:
  // The maps are taken by value because the evaluation may empty or extend them; the constant case
  // tables stay intact. Node properties are looked up by their full name, so this helper fills in
  // top-level record entries only, not dotted paths.
  std::optional<json::Value> Run(const entity::Tag& tag, json::Object logic_map, json::Object node_record = {}) {
    const CompiledTag compiled = CompileTag(tag);
    EXPECT_EQ(compiled.broken, CompiledTag::Broken::kNone);
    json::Object node_props;
    for (const std::string& name : compiled.names.node_props) {
      if (auto it = node_record.find(name); it != node_record.end()) node_props.insert_or_assign(name, it->second);
    }
    const Evaluation evaluation{.call = call_, .model_id = model_id_, .tag_id = tag.ID, .compiled = compiled,
                                .logic_map = logic_map, .node_props = node_props, .node_record = node_record,
                                .records = nullptr};
    return EvaluateLogic(evaluation);
  }

  // Rounding reads just the call and the tag ID, so a default compiled tag and empty maps are
  // enough to complete the Evaluation.
  std::optional<json::Value> Round(json::Value value, int digits) {
    json::Object logic_map, none;
    const CompiledTag compiled;
    const Evaluation evaluation{.call = call_, .model_id = model_id_, .tag_id = tag_id_, .compiled = compiled,
                                .logic_map = logic_map, .node_props = none, .node_record = none, .records = nullptr};
    return RoundResult(evaluation, std::move(value), digits);
  }

  const std::string project_ = "p1", device_ = "d1", model_id_ = "m1", tag_id_ = "c1";
  entity::DataMessage message_;
  json::Object fields_;
  // Stays below the members its initializer names: members are initialized in declaration order,
  // so moving it up would read them before they exist.
  CallState call_{.project_id = project_, .device_id = device_, .message = message_, .fields = fields_,
                  .ctx = util::Context::Background()};
};

TEST_F(EvaluateTest, RoundingByDecimalPlaces) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json::Value value;
    int digits;
    std::optional<json::Value> want;
    std::string error;  // the error record, when refused
  };
  // The double nearest to 1.005 lies slightly below it, hence 1.0 and not 1.01 at two digits. The
  // non-text cases with 0 digits expect three decimals, and -1 digits is refused with an error
  // from the rounding itself.
  const Case cases[] = {
      {3.14159, 2, json::Value(3.14), ""},
      {3.14159, 0, json::Value(3.142), ""},
      {1.005, 2, json::Value(1.0), ""},
      {2.5, 1, json::Value(2.5), ""},
      {-7.25, 3, json::Value(-7.25), ""},
      {true, 2, json::Value(true), ""},
      {"text", 2, json::Value("text"), ""},
      {json::Value(), 2, json::Value(), ""},
      {3.14159, -1, std::nullopt, "保留资产(d1)的数据点(c1)小数失败:"},
      {nan, 2, std::nullopt, "资产[d1]的计算点[c1]的结果不是有限数字:NaN,不发送"},
      {inf, 0, std::nullopt, "资产[d1]的计算点[c1]的结果不是有限数字:+Inf,不发送"},
      {-inf, 2, std::nullopt, "资产[d1]的计算点[c1]的结果不是有限数字:-Inf,不发送"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(util::Format("%v with %d", c.value, c.digits));
    ::computed::testing::LogCapture log;
    // Comparing optionals keeps two outcomes apart: a null value that passes through unchanged,
    // and no value at all.
    EXPECT_EQ(Round(c.value, c.digits), c.want);
    auto errors = log.At("error");
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      // Stops the test here if the count is wrong, since errors[0] below would otherwise read past
      // the end. Only the beginning is compared, as the reason that follows comes from the
      // rounding code.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with(c.error)) << errors[0];
    }
  }
}

TEST_F(EvaluateTest, ThreeLanguagesAndTheirFailures) {
  auto rule = [](std::string_view logic) {
    entity::Tag tag;
    tag.ID = "c1";
    tag.Type = "compute";
    tag.Logic = Obj(logic);
    return tag;
  };
  auto formula = [](std::string text) {
    entity::Tag tag;
    tag.ID = "c1";
    tag.Type = "compute";
    tag.FormulaLogic = std::move(text);
    return tag;
  };
  // Shared by every case in the table. With area 4, the rule node.area * var.a * tableData.area
  // gives 4 * 2 * 4 = 32, and the formula a + tableData.area + node.area gives 1 + 4 + 4 = 9, so
  // both spellings must find the same property.
  const json::Object record = json::MakeObject({{"area", 4.0}, {"name", "Boiler 1"}});
  struct Case {
    std::string name;
    entity::Tag tag;
    json::Object logic_map;
    std::optional<json::Value> want;
    std::string error;  // the error record's beginning, when it fails
  };
  // The failing rows differ in their message: a rule that breaks off gets the "panic" wording,
  // while the failing formulas share the general one. The text value "x y" cannot be bound as a
  // number, so that formula ends like the one whose variable has no value.
  const Case cases[] = {
      {"JSON logic", rule(R"({"*":[{"var":"var.a"},2]})"), json::MakeObject({{"a", 1.5}}), json::Value(3.0), ""},
      {"JSON logic giving a boolean", rule(R"({">":[{"var":"var.a"},1]})"), json::MakeObject({{"a", 1.5}}),
       json::Value(true), ""},
      {"JSON logic reading node.<name>", rule(R"({"*":[{"var":"node.area"},{"var":"var.a"},{"var":"tableData.area"}]})"),
       json::MakeObject({{"a", 2.0}}), json::Value(32.0), ""},
      {"JSON logic reading tableData.<name>", rule(R"({"cat":[{"var":"tableData.name"},"!"]})"), {},
       json::Value("Boiler 1!"), ""},
      {"JSON logic that breaks off", rule(R"({"+":[{"var":"var.a"},true]})"),
       json::MakeObject({{"a", 1.0}}), std::nullopt, "动态属性计算规则计算公式计算失败(panic)模型[m1],资产[d1]的规则填写错误:"},
      {"formula", formula("{{a}}*2"), json::MakeObject({{"a", 1.5}}), json::Value(3.0), ""},
      {"formula reading node.<name> and tableData.<name>", formula("{{a}} + {{tableData.area}} + node.area"),
       json::MakeObject({{"a", 1.0}}), json::Value(9.0), ""},
      {"formula with a variable without value", formula("{{a}} + {{b}}"), json::MakeObject({{"a", 1.0}}),
       std::nullopt, "动态属性计算规则计算公式计算失败,模型[m1],资产[d1]:"},
      {"formula with a text value", formula("{{a}} + 1"), json::MakeObject({{"a", "x y"}}), std::nullopt,
       "动态属性计算规则计算公式计算失败,模型[m1],资产[d1]:"},
      {"formula dividing by zero", formula("{{a}} / 0"), json::MakeObject({{"a", 1.0}}), std::nullopt,
       "动态属性计算规则计算公式计算失败,模型[m1],资产[d1]:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::computed::testing::LogCapture log(log::Level::kInfo);
    EXPECT_EQ(Run(c.tag, c.logic_map, record), c.want);
    auto errors = log.At("error");
    if (c.error.empty()) {
      // The streamed errors[0] is evaluated only if the expectation fails, and then the list is
      // not empty.
      EXPECT_TRUE(errors.empty()) << errors[0];
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with(c.error)) << errors[0];
    }
  }
}

TEST_F(EvaluateTest, ScriptSeesItsVariablesNodePropertiesAndProject) {
  entity::Tag tag;
  tag.ID = "c1";
  tag.Type = "compute";
  // With a = 1.5, area = 4 and the online flag true, the script computes 1.5 * 4 + 1 = 7. The
  // flag's key contains an "@", so this also checks that such names are substituted.
  tag.Logic = Obj(R"({"type":"jsLogic","jsLogic":"{# {{a}} * {{#$tableData.area}} + ({{b_@online}} ? 1 : 0) #}"})");
  ::computed::testing::LogCapture log(log::Level::kInfo);
  auto result = Run(tag, json::MakeObject({{"a", 1.5}, {"b_@online", true}}), json::MakeObject({{"area", 4.0}}));
  ASSERT_TRUE(result) << (log.Records().empty() ? "" : log.Records()[0].message);
  ASSERT_TRUE(result->is_number());
  EXPECT_EQ(result->as_double(), 7.0);

  // JSON.parse throws on this text, which makes the script itself fail rather than its variables.
  tag.Logic = Obj(R"({"type":"jsLogic","jsLogic":"{# JSON.parse('not json') #}"})");
  EXPECT_EQ(Run(tag, {}), std::nullopt);
  auto warnings = log.At("warning");
  // The capture spans both runs, so a single warning also proves that the successful script logged
  // none. Script failures are looked up at warning level, unlike those of rules and formulas.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("js脚本计算规则执行失败:")) << warnings[0];
}

TEST_F(EvaluateTest, ScriptStateStaysWithinItsProject) {
  entity::Tag tag;
  tag.ID = "c1";
  tag.Type = "compute";
  // Each run raises a counter in _state and returns it; {{a}} is 0 and adds nothing, so the result
  // is the number of runs that state has seen.
  tag.Logic = Obj(R"({"type":"jsLogic","jsLogic":"{# (_state.calls = (_state.calls || 0) + 1, _state.calls + {{a}}) #}"})");
  const std::string other_project = "p2";
  const CallState other{.project_id = other_project, .device_id = device_, .message = message_, .fields = fields_,
                        .ctx = util::Context::Background()};
  auto run_in = [&](const CallState& call) {
    // Compiles the tag again on each run, so a growing count cannot come from the compiled tag and
    // must come from state kept outside it.
    const CompiledTag compiled = CompileTag(tag);
    json::Object logic_map = json::MakeObject({{"a", 0.0}}), none;
    const Evaluation evaluation{.call = call, .model_id = model_id_, .tag_id = tag.ID, .compiled = compiled,
                                .logic_map = logic_map, .node_props = none, .node_record = none, .records = nullptr};
    auto result = EvaluateLogic(evaluation);
    // A failed or non-numeric result becomes -1, which no step expects, so it shows up as a
    // mismatch.
    return result && result->is_number() ? result->as_double() : -1.0;
  };
  struct Step {
    const CallState* call;
    double want;  // calls its project's interpreter has seen
  };
  // The projects alternate so that shared state would be noticed: with one common counter the
  // third step would give 3 instead of 1. The last two steps show that each project resumes its
  // own count after the other has run.
  const Step steps[] = {{&call_, 1}, {&call_, 2}, {&other, 1}, {&call_, 3}, {&other, 2}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.call->project_id);
    EXPECT_EQ(run_in(*step.call), step.want);
  }
}

}  // namespace
}  // namespace computed::pipeline
