// computed-expr formula as a user runs it: two lines on success, the error
// alone with exit status 1 on failure.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace computed {
namespace {

using testing::Outcome;

Outcome RunFormula(std::vector<std::string> args) {
  args.insert(args.begin(), {COMPUTED_EXPR_BINARY, "formula"});
  Outcome outcome = testing::RunToCompletion(std::move(args), std::chrono::seconds(30));  // a guard against a hang only
  EXPECT_NE(outcome.status, -1) << "did not end";
  return outcome;
}

// `count` terms that each take milliseconds of exact arithmetic.
std::string Heavy(int count) {
  std::string formula = "0";
  for (int i = 0; i < count; ++i) formula += " + (3**62000/7**35000)*(7**35000/3**62000)";
  return formula;
}

TEST(ComputedExprFormulaTest, PrintsExactResultAndNearestDouble) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"0.1 + 0.2 == 0.3"}, "1\n1\n"},
      {{"10 / 4"}, "5/2\n2.5\n"},
      {{"--", "-1/3"}, "-1/3\n-0.3333333333333333\n"},
      {{"1e-7 * 3"}, "3/10000000\n3e-7\n"},
      {{"2 ** 70"}, "1180591620717411303424\n1.1805916207174113e+21\n"},
      // Bound as the pipeline binds tag values, and the braces removed.
      {{"{{a}} + {{b}} * 2", "--var", "a=1.5", "--var", "b=2.25"}, "6\n6\n"},
      {{"--var", "node.level=0x10", "--var", "t=-0.5", "node.level * t"}, "-8\n-8\n"},
      {{"# only a comment"}, "0\n0\n"},
      {{"--max-work", "8", "1 + 2"}, "3\n3\n"},
      {{"--max-length", "5", "1 + 2"}, "3\n3\n"},
  };
  for (const auto& c : cases) {
    Outcome outcome = RunFormula(c.args);
    EXPECT_EQ(outcome.status, 0) << c.args.back() << ": " << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << c.args.back();
    EXPECT_EQ(outcome.err, "") << c.args.back();
  }
}

TEST(ComputedExprFormulaTest, FailuresPrintOnlyTheError) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"2 ** 100000000"}, "Result of ‘**’ exceeds 100000 bits\n"},
      {{"1 / (2 - 2)"}, "Division by zero\n"},
      // A word leaves the tag unbound; the binding's failure comes first.
      {{"a * 2", "--var", "a=abc"}, "--var a=abc was not bound: Undefined variable ‘abc’\nUndefined variable ‘a’\n"},
      {{"a * 2", "--var", "a="}, "--var a= was not bound: the value is empty\nUndefined variable ‘a’\n"},
      // Beyond the largest double: the platform could not send it.
      {{"--", "-(2 ** 2000)"}, "Result is not a finite number as a 64-bit float, so the platform cannot send it\n"},
      {{"sqrt(-1)"}, "Result of ‘sqrt’ is not a finite number\n"},
      {{"x", "--var", "x"}, "--var needs name=value, got ‘x’\n"},
      // Work and length are bounded; a formula that would take seconds ends
      // early with the bound named.
      {{Heavy(1000)}, "Formula exceeds its work budget of 1000000000\n"},
      {{std::string(65'536, ' ') + "1"}, "Formula is longer than 65536 bytes\n"},
      {{"--max-work", "7", "1 + 2 + 3"}, "Formula exceeds its work budget of 7\n"},
      {{"--max-length", "4", "1 + 2"}, "Formula is longer than 4 bytes\n"},
      {{"a", "--max-length", "4", "--var", "a=12"}, "--var a=12 was not bound: Formula is longer than 4 bytes\n"
                                                     "Undefined variable ‘a’\n"},
  };
  for (const auto& c : cases) {
    Outcome outcome = RunFormula(c.args);
    const std::string first = c.args.front().substr(0, 60);
    EXPECT_EQ(outcome.status, 1) << first;
    EXPECT_EQ(outcome.out, "") << first;
    EXPECT_EQ(outcome.err, c.err) << first;
  }
}

}  // namespace
}  // namespace computed
