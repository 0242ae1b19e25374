#include "expr/formula/program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "convert/formatx.h"
#include "expr/formula/parser.h"
#include "json/value.h"

namespace computed::expr::formula {
namespace {

struct Binding {
  std::string name;
  json::Value value;
};
using Values = std::vector<Binding>;

std::string Outcome(const util::Result<Rational>& result) {
  return result.ok() ? ExactString(**result) : result.error().Text();
}

// The statement and its values, for failure messages.
std::string Describe(const std::string& statement, const Values& values) {
  std::string text = statement;
  for (const Binding& binding : values) {
    text += " " + binding.name + "=" + convert::InterfaceTypeToString(binding.value);
  }
  return text;
}

// The pipeline's way: a fresh parser, one "<name> = <text>" statement per
// value (whatever its outcome), then the statement.
std::string ByStatements(const std::string& statement, const Values& values, Options options) {
  Parser parser(options);
  for (const Binding& binding : values) {
    (void)parser.Run(binding.name + " = " + convert::InterfaceTypeToString(binding.value));
  }
  return Outcome(parser.Run(statement));
}

// The same through a compiled program, run twice on the same bindings to
// show that Clear leaves nothing of the first run behind; nullopt when a
// binding asks for the statement path.
std::optional<std::string> Compiled(const std::string& statement, const Values& values, Options options) {
  auto program = Program::Compile(statement, options);
  if (!program) return program.error().Text();
  Bindings bindings(*program);
  std::string outcomes[2];
  for (std::string& outcome : outcomes) {
    bindings.Clear();
    for (const Binding& binding : values) {
      if (!Program::IsPlainName(binding.name)) return std::nullopt;
      if (!program->Bind(bindings, program->Slot(binding.name), binding.value)) return std::nullopt;
    }
    outcome = Outcome(program->Run(bindings));
  }
  EXPECT_EQ(outcomes[0], outcomes[1]) << statement;
  return outcomes[0];
}

TEST(ProgramTest, GivesWhatTheParserGivesAfterBindingStatements) {
  const std::vector<std::string> statements = {
      // Arithmetic, precedence and grouping.
      "a + b * 2",
      "(a + b) * 2",
      "a - b - 1",
      "a / b / 2",
      "2 ** 3 ** 2",
      "a ** 2 * 3",
      "-a ** 2",
      "a - -b",
      "-(a + b)",
      "a % 0.3",
      "((((a))))",
      "--a",
      // Functions of 0, 1 and 2 arguments.
      "rand() * 0 + 1",
      "abs(b) + floor(a) + ceil(b)",
      "max(a, b) - min(a, b)",
      "logn(2, 8) + sqrt(16) + fact(4) + gcd(12, 18)",
      "max(abs(-3), min(a, 2)) * 2",
      "sin(a)",
      "abs()",
      "rand(1)",
      "max(1, 2, 3)",
      "foo(a)",
      "2(3)",
      // Comparisons and bitwise operators.
      "a < b",
      "a >= b == true",
      "a != b",
      "3 > 2 > 1",
      "7 & 3 | 8 ^ 1",
      "1 << 4 >> 2",
      "~a",
      "a & 1",
      "0x1F + 0b101 + 0o17",
      // Assignments in the statement, and reads after them.
      "x = a * 2",
      "(x = a * 2) + x",
      "x + (x = 1)",
      "x * 1 + (x = 2)",
      "(a = b = 2) + a + b",
      "x -= 1",
      "a **= 2",
      "b >>= 1",
      "true += 1",
      "3 = 4",
      "a + 1 = 2",
      // The shared defaults.
      "pi * 2 == tau",
      "e + phi",
      "true + false",
      "(pi = 3) + pi",
      "pi * 1 + (pi = 3)",
      // Errors of evaluation.
      "a + y",
      "0b + y",
      "y + 0b",
      "a / 0",
      "a % 0",
      "(b = 1) + a / 0",
      "2 ** 200000",
      "a * 1e200000",
      "a << 100000000",
      "sqrt(-1)",
      // Work enough for a small budget to run out at some step.
      "(x = a * b) + x * x - a / b",
      "max(a, b) * fact(6) + gcd(a, 12) - floor(b)",
      "(a = a ** 3) * a * a - (b = b * b) * a",
      // Errors of shape, and which comes first.
      "1, 2",
      "(1, 2)",
      "max(1, (2, 3))",
      "max(, 1)",
      "(1",
      "1)",
      "max(1, 2",
      "1 2",
      "a b",
      "a 0x10",
      "(1) (1 + 1)",
      "= 5",
      "5 =",
      "* 2",
      "-",
      "~",
      "y + (1, 2)",
      "a / 0 + (1, 2)",
      "y * 2 + (3",
      "abs(1 / 0, 2)",
      "max(y, 1) + 1)",
      "0x1G + 1",
      "1.2.3 * a",
      // Statements that do not lex, and empty ones.
      "1 $ 2",
      "1 ! 2",
      "",
      "  ",
      "# note",
      "()",
      "温度 + a",
  };
  const std::vector<Values> value_sets = {
      {},
      {{"a", 0.1}, {"b", -7.125}},
      {{"a", 1e-3}, {"b", 1e21}},
      {{"a", 5e-324}, {"b", -0.0}},
      {{"a", 0.1f}, {"b", 1.7976931348623157e308}},
      {{"a", int64_t{42}}, {"b", std::numeric_limits<uint64_t>::max()}},
      {{"a", std::numeric_limits<int64_t>::min()}, {"b", int64_t{-3}}},
      {{"a", true}, {"b", false}},
      {{"a", 2.5}, {"b", 3}, {"x", 10}, {"温度", -1.5}},
      {{"a", 4095.0}, {"b", -4096.0}, {"x", 9007199254740991.0}},
      {{"a", 9007199254740992.0}, {"b", 1e23}, {"x", -123456789012345680.0}},
      // A later binding of the same name replaces the first.
      {{"a", 1.5}, {"a", 4}, {"b", 0.25}},
  };
  // Small budgets and lengths stop the statements, and the binding
  // statements of the values, at different points.
  std::vector<Options> option_sets = {Options{}, Options{.max_bits = 64}, Options{.max_bits = 12}};
  for (uint64_t work : {0, 1, 4, 9, 20, 60}) option_sets.push_back(Options{.max_work = work});
  for (uint64_t length : {0, 6, 12, 20, 40}) option_sets.push_back(Options{.max_length = length});
  for (const Options& options : option_sets) {
    for (const std::string& statement : statements) {
      for (const Values& values : value_sets) {
        const std::string context = Describe(statement, values) + ", max_bits " + std::to_string(options.max_bits) +
                                    ", max_work " + std::to_string(options.max_work) + ", max_length " +
                                    std::to_string(options.max_length);
        const std::optional<std::string> compiled = Compiled(statement, values, options);
        ASSERT_TRUE(compiled.has_value()) << context;
        EXPECT_EQ(*compiled, ByStatements(statement, values, options)) << context;
      }
    }
  }
}

TEST(ProgramTest, BindingsTakeTheStatementPathWhenTheyCannotMatchIt) {
  const struct {
    std::string statement;
    Values values;
    bool fast;
  } cases[] = {
      // Texts that are one number, or one variable of the program, with an optional "-".
      {"t + b", {{"b", 1}, {"t", "21.5"}}, true},
      {"t + b", {{"b", 1}, {"t", " -7.125 # a comment"}}, true},
      {"t + b", {{"b", 1}, {"t", "0x10"}}, true},
      {"t + b", {{"b", 1}, {"t", "1.2.3"}}, true},
      {"t + b", {{"b", 1}, {"t", "b"}}, true},
      {"t + b", {{"b", 1}, {"t", "-b"}}, true},
      {"t + b", {{"b", 1}, {"t", "t"}}, true},
      {"t + b", {{"b", 1}, {"t", "true"}}, true},
      {"t + b", {{"b", 1}, {"t", "-false"}}, true},
      {"t + b", {{"true", 5}, {"t", true}, {"b", "true"}}, true},
      // Texts with no token fail the statement, as null, lists and maps do.
      {"t + b", {{"b", 1}, {"t", ""}}, true},
      {"t + b", {{"b", 1}, {"t", 2}, {"t", "# only a comment"}}, true},
      {"t + b", {{"b", 1}, {"t", nullptr}}, true},
      {"t + b", {{"b", 1}, {"t", json::Array{json::Value(1)}}}, true},
      // Names the statement does not mention are checked, not stored.
      {"t + b", {{"unused", 3}, {"b", 1}, {"t", 2}}, true},
      {"t + b", {{"unused", "1+2"}, {"b", 1}, {"t", 2}}, false},
      // A variable without a slot may have been set by a skipped binding.
      {"t + b", {{"b", 1}, {"t", "pi"}}, false},
      {"t + b", {{"b", 1}, {"t", "abc"}}, false},
      // Expressions, and assignments to other variables.
      {"t + b", {{"b", 1}, {"t", "1+2"}}, false},
      {"t + b", {{"b", 1}, {"t", "b = 3"}}, false},
      {"t + b", {{"b", 1}, {"t", "--1"}}, false},
      {"t + b", {{"b", 1}, {"t", "$"}}, false},
      // Doubles that are not finite read as names.
      {"t + b", {{"b", 1}, {"t", std::numeric_limits<double>::quiet_NaN()}}, false},
      {"t + b", {{"b", 1}, {"t", std::numeric_limits<double>::infinity()}}, false},
      {"t + NaN", {{"NaN", 5}, {"t", std::numeric_limits<double>::quiet_NaN()}}, true},
      {"t + Inf", {{"Inf", 5}, {"t", -std::numeric_limits<double>::infinity()}}, true},
      {"t + Inf", {{"Inf", 5}, {"t", std::numeric_limits<double>::infinity()}}, false},
      // Names that are not one identifier.
      {"t + b", {{"t b", 1}}, false},
      {"t + b", {{"t-b", 1}}, false},
      {"t + b", {{"1x", 1}}, false},
      {"t + b", {{"b=t", 1}}, false},
  };
  for (const auto& c : cases) {
    const std::string context = Describe(c.statement, c.values);
    const std::optional<std::string> compiled = Compiled(c.statement, c.values, {});
    EXPECT_EQ(compiled.has_value(), c.fast) << context;
    if (compiled) {
      EXPECT_EQ(*compiled, ByStatements(c.statement, c.values, {})) << context;
    }
  }
}

TEST(ProgramTest, PlainNamesAreOneIdentifier) {
  const struct {
    std::string name;
    bool plain;
  } cases[] = {
      {"a", true},    {"node.level", true}, {"温度", true}, {"_x1", true}, {"pi", true},
      {"max", true},  {"a b", false},       {"a-b", false}, {"1x", false}, {"a=b", false},
      {"a(", false},  {"", false},          {"#a", false},  {"0x1", false}, {"a$", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Program::IsPlainName(c.name), c.plain) << c.name;
}

TEST(ProgramTest, SlotsAreTheVariablesMentioned) {
  auto program = Program::Compile("a + node.x * a + max(a, 1)");
  ASSERT_TRUE(program.ok());
  EXPECT_GE(program->Slot("a"), 0);
  EXPECT_GE(program->Slot("node.x"), 0);
  EXPECT_NE(program->Slot("a"), program->Slot("node.x"));
  EXPECT_EQ(program->Slot("max"), -1);  // a function
  EXPECT_EQ(program->Slot("b"), -1);
  EXPECT_GE(program->Slot("true"), 0);  // booleans read them
  EXPECT_EQ(program->Names().size(), 4u);

  Bindings bindings(*program);
  program->BindRational(bindings, program->Slot("a"), MakeRational(mpq_class(1, 3)));
  program->BindRational(bindings, program->Slot("node.x"), MakeRational(mpq_class(3)));
  EXPECT_EQ(Outcome(program->Run(bindings)), "7/3");
}

TEST(ProgramTest, OneProgramServesManyThreadsAtOnce) {
  const std::string statement = "(x = a * 2) + x / b";
  auto program = Program::Compile(statement);
  ASSERT_TRUE(program.ok());
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::string> want(kThreads);
  for (int t = 0; t < kThreads; ++t) want[t] = ByStatements(statement, {{"a", 0.5 + t}, {"b", t + 1}}, {});
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Bindings bindings(*program);
      for (int round = 0; round < kRounds; ++round) {
        bindings.Clear();
        program->BindNumber(bindings, program->Slot("a"), 0.5 + t);
        program->BindInteger(bindings, program->Slot("b"), t + 1);
        if (Outcome(program->Run(bindings)) != want[t]) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t << " wants " << want[t];
}

}  // namespace
}  // namespace computed::expr::formula
