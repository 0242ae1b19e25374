// A compiled rule gives what the interpreter gives. Every table of rules in
// this folder checks both forms (check::EvaluateText); the cases here are
// those where the two could part: names computed by rules, defaults, the
// per-element operators, operands that are evaluated although not chosen,
// limits crossed at different points, and rules nested beyond what is
// compiled.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/jsonlogic_cases.h"

namespace computed::expr::jsonlogic {
namespace {

using check::Brief;
using check::EvaluateBoth;
using check::ParseOrDie;
using check::ShowOutcome;

constexpr char kPipelineData[] = R"({"var": {"t1": 1.5, "t2": 3, "name": "pump"}, "node": {"kind": "m"}})";

// `depth` rules `op` nested in one another around `innermost`, each with the
// extra operand `more` when given. Built as a value: deeper than a JSON text
// may be.
json::Value Nested(const std::string& op, size_t depth, json::Value innermost,
                   const std::optional<json::Value>& more = std::nullopt) {
  json::Value rule = std::move(innermost);
  for (size_t i = 0; i < depth; ++i) {
    json::Array operands;  // not from a braced list, which would copy
    operands.push_back(std::move(rule));
    if (more) operands.push_back(*more);
    json::Object wrapper;
    wrapper.emplace(op, std::move(operands));
    rule = std::move(wrapper);
  }
  return rule;
}

// {"+": [element, element, ...]} with `count` elements.
std::string SumOf(size_t count, const std::string& element) {
  std::string rule = R"({"+": [)";
  for (size_t i = 0; i < count; ++i) rule += (i ? ", " : "") + element;
  return rule + "]}";
}

// A rule written as JSON text, or built as a value.
struct RuleOf {
  RuleOf(const char* text) : value(ParseOrDie(text)) {}                     // NOLINT
  RuleOf(const std::string& text) : value(ParseOrDie(text.c_str())) {}      // NOLINT
  RuleOf(json::Value built) : value(std::move(built)) {}                    // NOLINT
  json::Value value;
};

// [1, 1, ...] with `count` elements.
std::string Ones(size_t count) {
  std::string list = "[";
  for (size_t i = 0; i < count; ++i) list += i ? ", 1" : "1";
  return list + "]";
}

std::string Quoted(size_t length) { return '"' + std::string(length, 'x') + '"'; }

TEST(CompiledRuleTest, SameOutcomeAsTheInterpreter) {
  const Limits small_depth{.max_depth = 20};
  const Limits small_steps{.max_steps = 100};
  const Limits small_size{.max_built_bytes = 4096};
  // Deeper than what is compiled (512), and still shallow enough for the
  // recursion of the sanitizer builds' large frames.
  const Limits beyond_compiled{.max_depth = 800};
  const json::Value var_a = ParseOrDie(R"({"var": "a"})");
  struct {
    RuleOf rule;
    std::string data;
    Limits limits;
    bool aborts;
  } cases[] = {
      // Names computed by rules, and written names of every kind.
      {R"({"var": {"cat": ["var.", "t1"]}})", kPipelineData, {}, false},
      {R"({"var": [{"cat": ["var.", "t9"]}, 7]})", kPipelineData, {}, false},
      {R"({"var": [{"var": "var.name"}]})", R"({"var": {"name": "pump"}, "pump": 4})", {}, false},
      {R"({"var": {"var": "var.t1"}})", kPipelineData, {}, true},
      {R"({"var": ["var.t9", "none"]})", kPipelineData, {}, false},
      {R"({"var": ["var.t1", 0]})", kPipelineData, {}, false},
      {R"({"var": ["var.t9", 0, 1]})", kPipelineData, {}, false},
      {R"({"var": ["", 1]})", "null", {}, false},
      {R"({"var": ["var", 1]})", "null", {}, false},
      {R"({"var": [1]})", "{}", {}, true},
      {R"({"var": true})", "{}", {}, true},
      {R"({"var": true})", "null", {}, false},
      {R"({"var": 1.5})", R"({"1": {"5": "x"}})", {}, true},
      {R"({"var": 1})", R"(["a", "b"])", {}, false},
      {R"({"var": "var.t1.x"})", kPipelineData, {}, false},
      {R"({"var": "a.5"})", R"({"a": [1]})", {}, true},
      {R"({"var": "a.b"})", R"({"a": [1]})", {}, true},
      {R"({"var": "..var..t2.."})", kPipelineData, {}, false},
      {R"({"var": "var"})", kPipelineData, {}, false},
      // "missing" and "missing_some" with computed names.
      {R"({"missing": [{"var": "k"}, "b"]})", R"({"k": "a"})", {}, false},
      {R"({"missing_some": [1, {"merge": [["a"], ["b"]]}]})", R"({"b": 1})", {}, false},
      {R"({"missing_some": [{"var": "n"}, ["a", "b"]]})", R"({"n": 2, "b": 1})", {}, false},
      {R"({"missing_some": [1, "a"]})", "{}", {}, true},
      // Per-element operators: the element as "", the outer data, the
      // accumulator, nesting.
      {R"({"map": [{"var": "xs"}, {"if": [{"var": ""}, {"var": "k"}, 0]}]})", R"({"xs": [0, 1], "k": 5})", {}, false},
      {R"({"filter": [{"var": "xs"}, {"<": [{"var": ""}, {"var": "max"}]}]})", R"({"xs": [1, 5, 2], "max": 3})", {},
       false},
      {R"({"reduce": [{"var": "xs"}, {"+": [{"var": "accumulator"}, {"var": "current.v"}]}, 10]})",
       R"({"xs": [{"v": 1}, {"v": 2}]})", {}, false},
      {R"({"reduce": [{"var": "xs"}, {"+": [{"var": "accumulator"}, 1]}, {"var": "start"}]})",
       R"({"xs": [1], "start": 2})", {}, true},
      {R"({"all": [{"var": "xs"}, {"some": [{"var": ".ys"}, {"==": [{"var": ""}, 2]}]}]})",
       R"({"xs": [{"ys": [1, 2]}, {"ys": [2]}]})", {}, false},
      {R"({"none": [{"var": "xs"}, {">": [{"var": ""}, {"var": "limit"}]}]})", R"({"xs": [1, 2], "limit": 1})", {},
       false},
      {R"({"+": [{"reduce": [{"var": "xs"}, {"+": [{"var": "accumulator"}, {"var": "current"}]}, 0]}, {"var": "k"}]})",
       R"({"xs": [1, 2], "k": 4})", {}, false},
      {R"({"map": [{"var": "xs"}, {"var": 5}]})", R"({"xs": [1]})", {}, true},
      {R"({"reduce": [{"var": "xs"}, {"+": [{"var": "accumulator"}, {"var": "current.v.w"}]}, 0]})",
       R"({"xs": [{"v": 1}]})", {}, true},
      {R"({"reduce": [{"var": "xs"}, 5, 0]})", R"({"xs": [1]})", {}, true},
      {R"({"reduce": [{"var": "xs"}, 5, 7]})", R"({"xs": []})", {}, false},
      {R"({"reduce": [{"map": [{"var": "xs"}, {"*": [{"var": ""}, 2]}]}, {"+": [{"var": "accumulator"}, {"var": "current"}]}, 0]})",
       R"({"xs": [1, 2, 3]})", {}, false},
      {R"({"filter": [{"if": [{"var": "on"}, {"var": "xs"}, []]}, {">": [{"var": ""}, 1]}]})", R"({"on": 1, "xs": [1, 2]})",
       {}, false},
      // "if" and "?:" chains; a condition that is an object is a name.
      {R"({"if": [{"var": "a"}, "x", {"var": "b"}, "y", {"?:": [{"var": "c"}, 1, 2]}]})", R"({"c": false})", {}, false},
      {R"({"if": [{"var": "a"}, "x", {"var": "b"}, {"var": "b"}, "z"]})", R"({"b": [1]})", {}, false},
      {R"({"if": [{"var": "o"}, 1, 2]})", R"({"o": {"k": 1}})", {}, true},
      {R"({"?:": [{"var": "a"}, 1, 2]})", R"({"a": 1})", {}, true},
      {R"({"?:": [{">": [{"var": "a"}, 0]}, "pos", {"var": "a"}]})", R"({"a": -2})", {}, false},
      // Every operand is evaluated, the chosen one or not: a failing one
      // aborts either way.
      {R"({"and": [false, {"+": [true]}]})", "null", {}, true},
      {R"({"or": [true, {"var": "a.b"}]})", R"({"a": [1]})", {}, true},
      {R"({"if": [true, 1, {"-": [{"var": "o"}]}]})", R"({"o": {}})", {}, true},
      {R"({"or": [{"var": "x"}, "a written text"]})", "{}", {}, false},
      {R"({"and": [{"var": "xs"}, ""]})", R"({"xs": [1]})", {}, false},
      // Several keys: the first in key order; rules that are not objects.
      {R"({"if": [true, 1, 2], "and": [false, 3]})", "null", {}, false},
      {R"({"zzz": 1, "!": 0})", "null", {}, false},
      {"5", "null", {}, false},
      {R"(["a", {"var": "x"}])", R"({"x": 1})", {}, false},
      {"null", "{}", {}, false},
      {"{}", "null", {}, false},
      // Limits, crossed at the same point.
      {Nested("+", 20, 1), "null", small_depth, false},
      {Nested("+", 21, 1), "null", small_depth, true},
      {Nested("if", 19, var_a, 1), R"({"a": 1})", small_depth, false},
      {Nested("if", 20, var_a, 1), R"({"a": 1})", small_depth, true},
      {R"({"reduce": [{"var": "xs"}, {"+": [{"var": "accumulator"}, 1]}, 0]})", R"({"xs": )" + Ones(30) + "}",
       small_steps, false},
      {R"({"reduce": [{"var": "xs"}, {"+": [{"var": "accumulator"}, 1]}, 0]})", R"({"xs": )" + Ones(60) + "}",
       small_steps, true},
      {SumOf(99, R"({"var": "a"})"), R"({"a": 1})", small_steps, false},
      {SumOf(100, R"({"var": "a"})"), R"({"a": 1})", small_steps, true},
      {SumOf(8, Quoted(300)), "null", small_size, false},
      {SumOf(20, Quoted(300)), "null", small_size, true},
      {SumOf(3, R"({"var": "big"})"), R"({"big": )" + Quoted(1500) + "}", small_size, true},
      {R"({"var": [)" + Quoted(5000) + "]}", "{}", small_size, true},
      // Which comes first, a failing operand or a charge beyond the limit.
      {R"({"+": [{"+": [true]}, )" + Quoted(5000) + "]}", "null", small_size, true},
      {R"({"+": [)" + Quoted(5000) + R"(, {"+": [true]}]})", "null", small_size, true},
      // Nested beyond what is compiled: the interpreter's, in the same budget.
      {Nested("+", 700, var_a, 1), R"({"a": 1})", beyond_compiled, false},
      {Nested("+", 700, var_a, 1), R"({"a": 1})", {}, true},
      {Nested("!", 900, 0), "null", beyond_compiled, true},
  };
  for (const auto& c : cases) {
    auto result = EvaluateBoth(c.rule.value, ParseOrDie(c.data.c_str()), c.limits);
    EXPECT_EQ(!result.ok() && IsAborted(result.error()), c.aborts) << Brief(c.rule.value) << ": " << ShowOutcome(result);
  }
}

TEST(CompiledRuleTest, CompiledOnceForAnyData) {
  // One compiled form, many data: each evaluation has its own budget.
  const json::Value rule = ParseOrDie(R"({"if": [{">": [{"var": "var.t1"}, 2]}, {"*": [{"var": "var.t2"}, 2]}, "low"]})");
  const CompiledRule compiled = CompiledRule::Compile(rule);
  const char* data[] = {kPipelineData, R"({"var": {"t1": 3, "t2": 4}})", R"({"var": {"t1": 3, "t2": true}})", "null",
                        R"({"var": 1})"};
  for (const char* d : data) {
    json::Value value = ParseOrDie(d);
    EXPECT_EQ(ShowOutcome(compiled.Evaluate(value)), ShowOutcome(Evaluate(rule, value))) << d;
  }
}

TEST(CompiledRuleTest, SharedByThreads) {
  const json::Value rule =
      ParseOrDie(R"({"+": [{"var": "a"}, {"reduce": [{"var": "xs"}, {"+": [{"var": "current"}, {"var": "accumulator"}]}, 0]}]})");
  const CompiledRule compiled = CompiledRule::Compile(rule);
  std::vector<json::Value> data;
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    // Every fourth data makes the rule abort.
    std::string a = i % 4 == 3 ? "true" : std::to_string(i);
    data.push_back(ParseOrDie((R"({"a": )" + a + R"(, "xs": [1, 2, )" + std::to_string(i) + "]}").c_str()));
    expected.push_back(ShowOutcome(Evaluate(rule, data.back())));
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        size_t k = static_cast<size_t>((i + t) % 8);
        if (ShowOutcome(compiled.Evaluate(data[k])) != expected[k]) ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace computed::expr::jsonlogic
