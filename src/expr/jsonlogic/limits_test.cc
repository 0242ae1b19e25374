// Bounds on depth, built size and steps: a rule beyond them aborts cleanly,
// one within them evaluates. And evaluations share nothing.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/jsonlogic_cases.h"

namespace computed::expr::jsonlogic {
namespace {

using check::ParseOrDie;

constexpr char kTooDeep[] = "the rule is nested too deeply";
constexpr char kTooLarge[] = "the rule builds too large a value";
constexpr char kTooManySteps[] = "the rule needs too many steps";

// {"!": {"!": ... {"!": 0} ...}} with `depth` rules.
std::string NestedNot(size_t depth) {
  std::string rule;
  for (size_t i = 0; i < depth; ++i) rule += R"({"!": )";
  rule += "0";
  rule.append(depth, '}');
  return rule;
}

// A per-element rule nested `depth` lists deep.
std::string NestedMapRule(size_t depth) {
  std::string rule = R"({"map": [[1], )";
  rule.append(depth, '[');
  rule += "1";
  rule.append(depth, ']');
  return rule + "]}";
}

// Maps over xs, `levels` times nested, each level mapping every element to xs:
// the result has size(xs)^levels leaves.
std::string NestedMaps(int levels) {
  std::string rule = R"({"var": "xs"})";
  for (int i = 0; i < levels; ++i) rule = R"({"map": [{"var": "xs"}, )" + rule + "]}";
  return rule;
}

// "all" over a literal list of `width` elements, `levels` times nested.
std::string NestedAll(int levels, int width) {
  std::string list = "[";
  for (int i = 0; i < width; ++i) list += (i ? ",1" : "1");
  list += "]";
  std::string rule = R"({"==": [1, 1]})";
  for (int i = 0; i < levels; ++i) rule = R"({"all": [)" + list + ", " + rule + "]}";
  return rule;
}

util::Result<json::Value> RunText(const std::string& rule, const char* data, const Limits& limits) {
  return Evaluate(ParseOrDie(rule.c_str()), ParseOrDie(data), limits);
}

TEST(LimitsTest, AtTheBoundEvaluatesBeyondItAborts) {
  Limits small_depth{.max_depth = 20};
  Limits small_size{.max_built_bytes = 64 * 1024};
  Limits small_steps{.max_steps = 5000};
  const char* xs = R"({"xs": [1, 2, 3, 4, 5, 6, 7, 8]})";
  struct {
    const char* title;
    std::string within;
    std::string beyond;
    const char* data;
    Limits limits;
    const char* reason;
  } cases[] = {
      {"rule depth", NestedNot(20), NestedNot(21), "null", small_depth, kTooDeep},
      {"per-element rule depth", NestedMapRule(18), NestedMapRule(19), "null", small_depth, kTooDeep},
      {"built size", NestedMaps(2), NestedMaps(4), xs, small_size, kTooLarge},
      {"steps", NestedAll(2, 50), NestedAll(3, 50), "null", small_steps, kTooManySteps},
  };
  for (const auto& c : cases) {
    auto within = RunText(c.within, c.data, c.limits);
    EXPECT_TRUE(within.ok()) << c.title << ": " << within.error().Text();
    auto beyond = RunText(c.beyond, c.data, c.limits);
    ASSERT_FALSE(beyond.ok()) << c.title;
    EXPECT_EQ(check::AbortReason(beyond.error()), c.reason) << c.title;
    // The default bounds let the smaller rule through as well.
    EXPECT_TRUE(RunText(c.within, c.data, {}).ok()) << c.title;
  }
}

TEST(LimitsTest, DefaultsStopRunawayRules) {
  struct {
    const char* title;
    std::string rule;
    const char* data;
    const char* reason;
  } cases[] = {
      {"deep rule", NestedNot(1000), "null", kTooDeep},
      {"exponential result", NestedMaps(12), R"({"xs": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]})", kTooLarge},
      // The literal lists it evaluates at every step reach the size bound
      // before the steps reach theirs (the steps bound is tried above).
      {"exponential work", NestedAll(8, 20), "null", kTooLarge},
  };
  for (const auto& c : cases) {
    auto result = RunText(c.rule, c.data, {});
    ASSERT_FALSE(result.ok()) << c.title;
    EXPECT_EQ(check::AbortReason(result.error()), c.reason) << c.title;
  }
}

TEST(LimitsTest, EvaluationsShareNothing) {
  // Aborting and succeeding evaluations side by side on several threads give
  // each their own answer.
  const json::Value data = ParseOrDie(R"({"a": [1, 2, 3], "o": {"k": 1}})");
  const json::Value sum = ParseOrDie(R"({"reduce": [{"var": "a"}, {"+": [{"var": "current"}, {"var": "accumulator"}]}, 0]})");
  const json::Value set = ParseOrDie(R"({"set": [{"var": "o"}, "k", 2]})");
  const json::Value bad = ParseOrDie(R"({"+": [{"var": "a"}, true]})");
  const json::Value data_before = data;
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto s = Evaluate(sum, data);
        auto o = Evaluate(set, data);
        auto b = Evaluate(bad, data);
        if (!s.ok() || *s != json::Value(6.0)) ++failures[t];
        if (!o.ok() || *o != ParseOrDie(R"({"k": 2})")) ++failures[t];
        if (b.ok() || check::AbortReason(b.error()) != "a number was expected") ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(data, data_before);
}

}  // namespace
}  // namespace computed::expr::jsonlogic
