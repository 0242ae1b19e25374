// computed-expr template as a user runs it: the result as JSON and a line
// break on success, the error alone with exit status 1 on failure.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace computed {
namespace {

using testing::Outcome;

Outcome RunTemplate(std::vector<std::string> args) {
  args.insert(args.begin(), {COMPUTED_EXPR_BINARY, "template"});
  Outcome outcome = testing::RunToCompletion(std::move(args), std::chrono::seconds(60));  // a guard against a hang only
  EXPECT_NE(outcome.status, -1) << "did not end";
  return outcome;
}

TEST(ComputedExprTemplateTest, PrintsTheResultAsJson) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"{# {{a}} + 1 #}", R"({"a":2})"}, "3\n"},
      {{"{{a}} kW", R"({"a":1000000})"}, "\"1e+06 kW\"\n"},
      {{"{{o}}", R"({"o":{"k":[1,true,null]}})"}, "{\"k\":[1,true,null]}\n"},
      {{R"(x"{{o}}")", R"({"o":{"k":"<"}})"}, R"("x\"{\\\"k\\\":\\\"\\u003c\\\"}\"")" "\n"},
      {{"plain", "{}"}, "\"plain\"\n"},
      {{"--json", R"({"k@#$":["{{a}}@#$",2,"{# {{a}}.length #}"]})", R"({"a":"1"})"}, "{\"k$\":[\"1$\",2,1]}\n"},
  };
  for (const auto& c : cases) {
    Outcome outcome = RunTemplate(c.args);
    EXPECT_EQ(outcome.status, 0) << c.args.front() << ": " << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << c.args.front();
    EXPECT_EQ(outcome.err, "") << c.args.front();
  }
}

TEST(ComputedExprTemplateTest, FailuresPrintOnlyTheError) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"{{missing}}", "{}"}, "处理模版[{{missing}}]变量错误,模版[missing]变量未找到\n"},
      {{"{{a", "{}"}, "解析模版[{{a]错误,syntax: not found the suffix '}}' of previous node variable expression in 'a'\n"},
      {{"{# '{{a}}' #}", R"({"a":1})"}, "处理模版[{# '{{a}}' #}]变量错误,脚本 {# '{{a}}' #} 模版表达式错误\n"},
      {{"--json", "{", "{}"}, ""},  // the JSON reader's own message
  };
  for (const auto& c : cases) {
    Outcome outcome = RunTemplate(c.args);
    EXPECT_EQ(outcome.status, 1) << c.args.front();
    EXPECT_EQ(outcome.out, "") << c.args.front();
    if (!c.err.empty()) {
      EXPECT_EQ(outcome.err, c.err) << c.args.front();
    } else {
      EXPECT_FALSE(outcome.err.empty()) << c.args.front();
    }
  }
}

TEST(ComputedExprTemplateTest, TimeoutStopsALongScript) {
  Outcome outcome = RunTemplate({"--timeout", "0.3", "{# (() => { while (true) {} })() #}", "{}"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.starts_with("处理模版[{# (() => { while (true) {} })() #}]变量错误,")) << outcome.err;
  // The evaluator names the limit it applied: the option's, not the default.
  EXPECT_NE(outcome.err.find("300ms"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace computed
