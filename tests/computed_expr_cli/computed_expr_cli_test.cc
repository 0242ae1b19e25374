// computed-expr as a newcomer meets it: each invocation with what it prints on
// standard output and standard error, and its exit status. Standard input is
// always a file (empty unless a case gives one), so nothing waits on a
// terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace computed {
namespace {

using testing::Outcome;

// The simdjson reader's complaint about a misplaced or missing token.
const std::string kImproperStructure =
    "json: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.";

// Runs the binary through a small shell script that redirects its input. After -c and the script,
// "sh" becomes $0 and the input file's path $1; once shift has dropped the path, "$@" is the
// binary followed by `args`. With exec the binary takes the shell's place, so the status seen is
// its own.
Outcome RunComputedExpr(const std::vector<std::string>& args, const std::string& input) {
  testing::TempDir dir;
  std::string stdin_path = dir.Write("stdin", input);
  std::vector<std::string> command = {"/bin/sh", "-c", "in=$1; shift; exec \"$@\" < \"$in\"", "sh", stdin_path,
                                      COMPUTED_EXPR_BINARY};
  // The arguments stay separate words and are never pasted into the script, so "-a * 2" reaches
  // the binary as one argument, with no globbing or splitting by the shell.
  command.insert(command.end(), args.begin(), args.end());
  return testing::RunToCompletion(std::move(command), std::chrono::seconds(60));  // a guard against a hang only
}

// The expected values can be worked out by hand. With a=3, -a * 2 is -6. 1e40000 needs about
// 132,900 bits, above the limit of 100,000, while 2 ** 99999 needs exactly 100,000 and is
// computed, but lies far beyond the largest double, near 2 ** 1024. JSON columns count from 1: in
// {"a":1,} the stray brace is character 8.
TEST(ComputedExprTest, InvocationsPrintWhatToFix) {
  const struct {
    const char* title;
    std::vector<std::string> args;
    // Also written to a file when empty, so a case that reads it by mistake meets the end of the
    // input at once.
    std::string input;  // standard input
    // In these cases 0 goes with a printed result, 1 with input that cannot be evaluated, 2 with
    // two arguments both asking for standard input, and 105 with a --timeout value out of range.
    int status;
    std::string out;
    // Can hold text although the status is 0: a variable that fails to bind is reported even when
    // the formula does not use it.
    std::string err;
  } cases[] = {
      // formula
      {"-- after --var ends the options", {"formula", "--var", "a=3", "--", "-a * 2"}, "", 0, "-6\n-6\n", ""},
      {"formula from standard input", {"formula", "--var", "a=3", "-"}, "-a * 2\n", 0, "-6\n-6\n", ""},
      {"a word does not bind",
       {"formula", "--var", "a=hello", "a * 2"},
       "",
       1,
       "",
       "--var a=hello was not bound: Undefined variable ‘hello’\nUndefined variable ‘a’\n"},
      {"a number beyond the size limit does not bind",
       {"formula", "--var", "a=1e40000", "a * 2"},
       "",
       1,
       "",
       "--var a=1e40000 was not bound: Error parsing ‘1e40000’: exceeds 100000 bits\nUndefined variable ‘a’\n"},
      {"a failed binding the formula does not need",
       {"formula", "--var", "a=hello", "2"},
       "",
       0,
       "2\n2\n",
       "--var a=hello was not bound: Undefined variable ‘hello’\n"},
      {"exact result beyond the double range",
       {"formula", "2 ** 99999"},
       "",
       1,
       "",
       "Result is not a finite number as a 64-bit float, so the platform cannot send it\n"},
      // jsonlogic
      {"rule that is not JSON",
       {"jsonlogic", R"({"var":)", "{}"},
       "",
       1,
       "",
       "动态属性计算规则计算公式计算失败:the argument ‘rule’ is not valid JSON (at its end): " + kImproperStructure + "\n"},
      {"data that is not JSON, from standard input",
       {"jsonlogic", R"({"var":"a"})", "-"},
       "{\n  \"a\" 1\n}",
       1,
       "",
       "动态属性计算规则计算公式计算失败:the argument ‘data’ is not valid JSON (line 2, column 7): " + kImproperStructure +
           "\n"},
      {"division by zero",
       {"jsonlogic", R"({"/":[1,0]})", "{}"},
       "",
       1,
       "",
       "动态属性计算规则计算公式解码计算结果失败:the result is not a finite number (NaN or an infinity), which JSON cannot "
       "hold\n"},
      // template
      {"variables that are not JSON",
       {"template", "{{a}}", R"({"a":1,})"},
       "",
       1,
       "",
       "the argument ‘variables’ is not valid JSON (line 1, column 8): " + kImproperStructure + "\n"},
      {"a --json template that is not JSON",
       {"template", "--json", "{\n  \"k\": [1,,2]\n}", "{}"},
       "",
       1,
       "",
       "the argument ‘template’ is not valid JSON (line 2, column 11): " + kImproperStructure + "\n"},
      {"template from standard input", {"template", "-", R"({"a":2})"}, "{# {{a}} + 1 #}", 0, "3\n", ""},
      {"variables from standard input", {"template", "{{a}} kW", "-"}, R"({"a":1.5})", 0, "\"1.5 kW\"\n", ""},
      {"both from standard input",
       {"template", "-", "-"},
       "",
       2,
       "",
       "only one of the template and the variables can be read from standard input\n"},
      {"script result that is not finite",
       {"template", "{# 1/0 #}", "{}"},
       "",
       1,
       "",
       "the result is not a finite number (NaN or an infinity), which JSON cannot hold\n"},
      {"--timeout 0",
       {"template", "--timeout", "0", "{{a}}", R"({"a":1})"},
       "",
       105,
       "",
       "--timeout: a number of seconds above 0 and at most 86400 is needed, got 0\nRun with --help for more information.\n"},
      {"a fraction of a millisecond is a valid --timeout",
       {"template", "--timeout", "0.0001", "{{a}}", R"({"a":1})"},
       "",
       0,
       "1\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Outcome outcome = RunComputedExpr(c.args, c.input);
    // The three checks are not fatal, so one run shows every difference of a case and goes on to
    // the next. The error text is added here because it usually explains an unexpected status.
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

}  // namespace
}  // namespace computed
