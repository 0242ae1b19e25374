// computed-expr jsonlogic: standard output, standard error and exit status.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace computed {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

using testing::Outcome;

Outcome RunCommand(std::vector<std::string> args) { return testing::RunToCompletion(std::move(args), 20s); }

Outcome RunJsonlogic(const std::string& rule, const std::string& data) {
  return RunCommand({COMPUTED_EXPR_BINARY, "jsonlogic", rule, data});
}

TEST(JsonlogicCommandTest, OutcomesAndStatus) {
  struct {
    const char* title;
    const char* rule;
    const char* data;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"number", R"({"+":[{"var":"var.t1"},{"*":[{"var":"var.t2"},2]}]})", R"({"var":{"t1":1.5,"t2":3},"node":{}})", 0,
       "7.5\n", ""},
      {"escaped text", R"({"cat":["a<", {"var":"n"}]})", R"({"n":"&"})", 0, "\"a\\u003c\\u0026\"\n", ""},
      {"object", R"({"set":[{"var":"o"},"k",1]})", R"({"o":{"b":2}})", 0, "{\"b\":2,\"k\":1}\n", ""},
      {"not a rule", "[1, 2]", "{}", 0, "[1,2]\n", ""},
      {"broken off", R"({"+":[1,true]})", "{}", 1, "", "not completed\n"},
      {"unreadable rule", R"({"+":)", "{}", 1, "", nullptr},
      {"infinite result", R"({"/":[1,0]})", "{}", 1, "", nullptr},
  };
  for (const auto& c : cases) {
    Outcome outcome = RunJsonlogic(c.rule, c.data);
    EXPECT_EQ(outcome.status, c.status) << c.title << ": " << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << c.title;
    // A null err leaves the text to the prefix checks after the loop; an empty one demands that
    // nothing was printed.
    if (c.err != nullptr) {
      EXPECT_EQ(outcome.err, c.err) << c.title;
    }
  }
  // The wrapper's errors come with the wrapper's messages.
  EXPECT_EQ(RunJsonlogic(R"({"+":)", "{}").err.rfind("动态属性计算规则计算公式计算失败:", 0), 0u);
  // Searching from position 0 with rfind can match only at the start, so 0 means the text begins
  // with this prefix; what follows it is left open.
  EXPECT_EQ(RunJsonlogic(R"({"/":[1,0]})", "{}").err.rfind("动态属性计算规则计算公式解码计算结果失败:", 0), 0u);
}

TEST(JsonlogicCommandTest, DashReadsStandardInput) {
  TempDir dir;
  std::string rule = dir.Write("rule.json", R"({"reduce": [{"var": "a"}, {"+": [{"var": "current"}, {"var": "accumulator"}]}, 0]})");
  std::string data = dir.Write("data.json", R"({"a": [1, 2, 3]})");
  std::string binary = COMPUTED_EXPR_BINARY;

  // After the script, sh takes the next words as $0, $1 and $2: here the binary, the data and the
  // rule file. exec puts the binary in the shell's place, so the status checked is the command's
  // own.
  Outcome from_rule = RunCommand({"/bin/sh", "-c", "exec \"$0\" jsonlogic - \"$1\" < \"$2\"", binary,
                                  R"({"a": [1, 2, 3]})", rule});
  EXPECT_EQ(from_rule.status, 0) << from_rule.err;
  // The accumulator starts at 0: 0 + 1 + 2 + 3 = 6.
  EXPECT_EQ(from_rule.out, "6\n");

  Outcome from_data = RunCommand({"/bin/sh", "-c", "exec \"$0\" jsonlogic \"$1\" - < \"$2\"", binary,
                                  R"({"var": "a.1"})", data});
  EXPECT_EQ(from_data.status, 0) << from_data.err;
  // Index 1 of [1, 2, 3], counted from 0.
  EXPECT_EQ(from_data.out, "2\n");
}

}  // namespace
}  // namespace computed
