// Script expressions run by the script evaluator itself.

#include <gtest/gtest.h>

#include "expr/template/parser.h"
#include "json/reader.h"
#include "json/response_error.h"

// LeakSanitizer: the script engine keeps one small allocation of its own for
// the rest of the process once several interpreters have come and gone.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmozjs-102.so\n"; }

namespace computed::expr::tmpl {
namespace {

// Parses and evaluates in one step, with only the variables set in the context. Parse errors and
// evaluation errors come back the same way, so a case can expect either.
util::Result<json::Value> Evaluate(std::string_view tmpl, std::string variables) {
  Context ctx;
  ctx.SetVariables(std::move(variables));
  auto parsed = Parse(tmpl);
  if (!parsed) return parsed.error();
  return (*parsed)->Call(ctx);
}

// Checks the generated code and its parameters without running the interpreter. In "{# {{t1}} * 2
// #}" the blank before the reference is child 0, so the reference becomes v__variable$1. The
// doubled spaces in the expected scripts come from the blanks of the template meeting those of the
// handler format.
TEST(GenerateScriptTest, BindsNestedValuesToPlaceholders) {
  struct Case {
    std::string tmpl;
    std::string variables;
    std::string script;
    json::Object params;
  };
  const Case cases[] = {
      {"{# {{t1}} * 2 #}", R"({"t1":4})", "function handler(param){with(param) {return  v__variable$1 * 2  }}",
       json::MakeObject({{"v__variable$1", 4.0}})},
      {"{#{{a}}+{{b}}#}", R"({"a":"x","b":[1]})", "function handler(param){with(param) {return v__variable$0+v__variable$2 }}",
       json::MakeObject({{"v__variable$0", "x"}, {"v__variable$2", json::Array{1.0}}})},
      {"{# 1 #}", "{}", "function handler(param){with(param) {return  1  }}", {}},
  };
  for (const Case& c : cases) {
    Context ctx;
    ctx.SetVariables(c.variables);
    auto parsed = Parse(c.tmpl);
    ASSERT_TRUE(parsed.ok()) << c.tmpl;
    // at() throws if the parser gave no children, and the cast gives null if the first one is not
    // a script, which the ASSERT below catches before script is used.
    auto* script = dynamic_cast<const scriptExpr*>((*parsed)->Children().at(0).get());
    ASSERT_NE(script, nullptr) << c.tmpl;
    auto generated = script->generateScript(ctx);
    ASSERT_TRUE(generated.ok()) << c.tmpl << ": " << generated.error().Text();
    EXPECT_EQ(generated->first, c.script);
    EXPECT_EQ(generated->second, c.params) << c.tmpl;
  }
}

// A script that makes up the whole template keeps the type of its result, so 3 / 2 gives the
// number 1.5, while "x{# ... #}y" joins it into the text "x4y". A nested script runs first and is
// bound like any other value: 2 * 3 gives 6, and the outer script adds 1.
TEST(ScriptExprTest, RunsTheHandlerAndConvertsItsResult) {
  struct Case {
    std::string tmpl;
    std::string variables;
    json::Value want;
  };
  // The date case checks the length because the date itself changes daily, while year, month and
  // day with two dashes take ten characters.
  const Case cases[] = {
      {"{# {{a}} + 1 #}", R"({"a":2})", int64_t{3}},
      {"{# {{a}} / 2 #}", R"({"a":3})", 1.5},
      {"x{# {{a}} * 2 #}y", R"({"a":2})", "x4y"},
      {"{# {{s}}.toUpperCase() #}", R"({"s":"ab"})", "AB"},
      {"{# {{o}}.k + {{l}}.length #}", R"({"o":{"k":1},"l":[5,6]})", int64_t{3}},
      {"{# ({k: {{a}}, n: null}) #}", R"({"a":2})", json::MakeObject({{"k", int64_t{2}}, {"n", nullptr}})},
      {"{# 1 + {# 2 * 3 #} #}", "{}", int64_t{7}},
      {"{# {{#$time.date}}.length #}", "{}", int64_t{10}},
  };
  for (const Case& c : cases) {
    auto got = Evaluate(c.tmpl, c.variables);
    ASSERT_TRUE(got.ok()) << c.tmpl << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.tmpl << " gave " << util::Format("%v", *got);
  }
}

TEST(ScriptExprTest, Errors) {
  struct Case {
    std::string tmpl;
    std::string variables;
    int64_t code;       // of the script evaluator; 0 for the template's own errors
    std::string error;  // checked when code is 0
  };
  // In the list case the result is written out as "v__variable$1,1", so the leftover placeholder
  // is found inside a list as well. Of the two cases with a code, "1 +" leaves the return
  // statement incomplete and cannot be compiled, while the other compiles and throws when run.
  const Case cases[] = {
      {"{# '{{a}}' #}", R"({"a":2})", 0, "脚本 {# '{{a}}' #} 模版表达式错误"},
      {"{# ['{{a}}', 1] #}", R"({"a":2})", 0, "脚本 {# ['{{a}}', 1] #} 模版表达式错误"},
      {"{# {{missing}} + 1 #}", "{}", 0, "模版[missing]变量未找到"},
      {"{# 1 + #}", "{}", 100040003, ""},
      {"{# (() => { throw new Error('boom') })() #}", "{}", 100040005, ""},
  };
  for (const Case& c : cases) {
    auto got = Evaluate(c.tmpl, c.variables);
    ASSERT_FALSE(got.ok()) << c.tmpl;
    const json::ResponseError* response = json::AsResponseError(got.error());
    if (c.code == 0) {
      // Errors raised by the template code must not look like evaluator errors, so they carry no
      // response error, and their full text is compared instead.
      EXPECT_EQ(response, nullptr) << c.tmpl;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    // Stops here on null, since the next line reads the code through the pointer.
    ASSERT_NE(response, nullptr) << c.tmpl << ": " << got.error().Text();
    EXPECT_EQ(response->Code, c.code) << c.tmpl;
  }
}

}  // namespace
}  // namespace computed::expr::tmpl
