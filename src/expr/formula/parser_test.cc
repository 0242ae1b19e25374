/*
 * Runs whole statements through the parser and compares exact results or full error texts, which
 * pins down grammar, arithmetic, limits and variables together. Most tables give every statement a
 * new parser, so no row depends on another. Tests of lasting state, such as assignments, the
 * budget reset and shared values, run several statements on one parser, where the order of the
 * steps matters.
 */
#include "expr/formula/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace computed::expr::formula {
namespace {

// The exact result as "n" or "n/d", or the error text.
std::string Eval(Parser& parser, const std::string& statement) {
  // The result is dereferenced twice: once to leave the Result wrapper, once to reach the number
  // behind the shared Rational.
  auto result = parser.Run(statement);
  return result.ok() ? ExactString(**result) : result.error().Text();
}

// The exact value of a double, as the evaluator reports results computed in
// floating point.
std::string OfDouble(double value) { return ExactString(ExactValue(value)); }

struct Case {
  std::string statement;
  std::string want;
};

// A new parser for each row keeps the variables assigned in one statement out of the next. The
// options apply to every row of the table.
void ExpectEachOnFreshParser(const std::vector<Case>& cases, Options options = {}) {
  for (const Case& c : cases) {
    Parser parser(options);
    EXPECT_EQ(Eval(parser, c.statement), c.want) << c.statement;
  }
}

// Decimals are fractions here, so 0.1 + 0.2 equals 0.3 exactly. A remainder takes the sign of the
// divisor: "7 % -3" is -2, and "-7 % 2.5" is -7 + 3 * 2.5, or 1/2. Bases 1, 0 and -1 accept
// exponents too large for a machine word, and for -1 only the parity counts.
TEST(ParserTest, ArithmeticIsExact) {
  ExpectEachOnFreshParser({
      {"0.1 + 0.2 == 0.3", "1"},
      {"0.1 + 0.2", "3/10"},
      {"10 / 4", "5/2"},
      {"1 / 3 * 3 == 1", "1"},
      {"2 ** 3", "8"},
      {"0 ** 0", "1"},
      {"(-2) ** 3", "-8"},
      {"2 ** -1", "1/2"},
      {"2 ** 0.5", OfDouble(std::pow(2.0, 0.5))},
      {"(1/2) ** 2", "1/4"},
      {"(-1) ** 100000000000000000001", "-1"},
      {"1 ** 100000000000000000000", "1"},
      {"0 ** 100000000000000000000", "0"},
      {"5.5 % 2", "3/2"},
      {"7 % -3", "-2"},
      {"-1 % 3", "2"},
      {"-7 % 2.5", "1/2"},
      {"1 < 2", "1"},
      {"2 <= 2", "1"},
      {"2 > 2", "0"},
      {"2 >= 3", "0"},
      {"1/3 != 0.333", "1"},
      {"true + true", "2"},
      {"false", "0"},
  });
}

// Where grouping matters, the rows are chosen so that the other grouping gives a different value.
// "8 >> 1 >> 1" is 8 >> 0, hence 8, not 2; "1 << 2 << 3" is 1 << 16; "1 < 2 == 1" is 1 < 0, hence
// 0. In "1 | 2 ^ 3 & 4" the "&" gives 0, "^" then 2 and "|" 3. "-2 ** 2" is 4, since the minus
// runs before the power.
TEST(ParserTest, GroupingAndPrecedence) {
  ExpectEachOnFreshParser({
      // "**" and the arithmetic operators group to the left.
      {"2 ** 3 ** 2", "64"},
      {"8 - 3 - 2", "3"},
      {"8 / 4 / 2", "1"},
      {"2 * 3 % 4", "2"},
      // Comparisons, bitwise operators and shifts group to the right.
      {"8 >> 1 >> 1", "8"},
      {"1 << 2 << 3", "65536"},
      {"3 > 2 > 1", "1"},
      {"1 < 2 == 1", "0"},
      // Precedence.
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"2 ** 2 * 3", "12"},
      {"1 << 2 + 1", "8"},
      {"1 | 2 ^ 3 & 4", "3"},
      {"6 & 3 == 2", "1"},
      {"1 + 2 == 3", "1"},
      {"~5 & 3", "2"},
      {"((((1))))", "1"},
      // Unary minus binds tightest, also before "**".
      {"-2 ** 2", "4"},
      {"2 - - 3", "5"},
      {"-(-3)", "3"},
      {"-3 % 2", "1"},
      {"2 * -3", "-6"},
      {"~-1", "0"},
      {"--3", "Unexpected ‘-’"},
      {"-~1", "Unexpected ‘-’"},
  });
}

// Shift counts lose their sign, so "1 << -3" is 8 and "5 >> -1" is 2. Right shifts round down, so
// -3 gives -2, and a count beyond any machine word leaves 0 or -1 instead of failing. A left shift
// of 0 by such a count is still 0.
TEST(ParserTest, BitwiseOperators) {
  ExpectEachOnFreshParser({
      {"-1 & 6", "6"},
      {"-1 | 6", "-1"},
      {"-6 ^ 3", "-7"},
      {"~0", "-1"},
      {"~(-6)", "5"},
      {"1 << -3", "8"},
      {"-3 << 1", "-6"},
      {"0 << 100000000000000000000", "0"},
      {"-3 >> 1", "-2"},
      {"5 >> -1", "2"},
      {"1 >> 100000000000000000000", "0"},
      {"-1 >> 100000000000000000000", "-1"},
      {"0x1F + 0b101 + 0o17", "51"},
      {"5 & 2.5", "Expecting integers for ‘&’"},
      {"2.5 | 1", "Expecting integers for ‘|’"},
      {"~1.5", "Expecting integers for ‘~’"},
      {"1 << 0.5", "Expecting integers for ‘<<’"},
      {"x = 1.5", "3/2"},
  });
  // The compound form needs x from an earlier statement, so it can't go in the table. The error
  // must name ">>=" as written, not the ">>" that it performs.
  Parser parser;
  ASSERT_EQ(Eval(parser, "x = 1.5"), "3/2");
  EXPECT_EQ(Eval(parser, "x >>= 1"), "Expecting integers for ‘>>=’");
}

// An exponent takes no "+" sign: "1e+5" is read as "1e", "+" and "5", and fails on the first when
// the sum reads its left operand. The constants are compared with the exact fractions of their
// doubles, not with rounded decimals.
TEST(ParserTest, LiteralsAndIdentifiers) {
  ExpectEachOnFreshParser({
      {"1.5e-3", "3/2000"},
      {".5 + 5.", "11/2"},
      {"0x1G", "Error parsing ‘0x1G’: invalid hex number"},
      {"1.2.3", "Error parsing ‘1.2.3’: invalid decimal number"},
      {"0b", "Error parsing ‘0b’: invalid binary number"},
      {"1e+5", "Error parsing ‘1e’: invalid decimal number"},
      {"tau == 2 * pi", "1"},
      {"pi", OfDouble(3.141592653589793)},
      {"phi", OfDouble(1.618033988749895)},
      {"e", OfDouble(2.718281828459045)},
      {"温度", "Undefined variable ‘温度’"},
  });
}

// Empty input, blanks, a lone comment and "()" all leave no operand, which counts as 0. "0b2"
// complains about the 2 and not about the malformed "0b", because two operands left over are
// reported before either is read. In "max(1, (2, 3))" the nearest parenthesis to the second comma
// only groups, so the comma is misplaced even inside a call.
TEST(ParserTest, StatementShape) {
  ExpectEachOnFreshParser({
      {"", "0"},
      {"   ", "0"},
      {"# note", "0"},
      {"()", "0"},
      {"1 + 1 # and more", "2"},
      {"1 2", "Unexpected ‘2’"},
      {"(1) (1 + 1)", "Unexpected ‘2/1’"},
      {"0b2", "Unexpected ‘2’"},
      {"= 5", "Unexpected ‘=’"},
      {"5 =", "Unexpected ‘=’"},
      {"* 2", "Unexpected ‘*’"},
      {"2 *", "Unexpected ‘*’"},
      {"-", "Unexpected ‘-’"},
      {"~", "Unexpected ‘~’"},
      {"(1", "Unmatched parentheses"},
      {"1)", "Unmatched parentheses"},
      {"max(1, 2", "Unmatched parentheses"},
      {"(1))(", "Unmatched parentheses"},
      {"1, 2", "Misplaced ‘,’"},
      {"(1, 2)", "Misplaced ‘,’"},
      {"max(1, (2, 3))", "Misplaced ‘,’"},
      {"max(, 1)", "Misplaced ‘,’"},
      {"1 ! 2", "Invalid operation ‘!’"},
      {"1 $ 2", "Invalid token ‘$’"},
  });
}

// Functions computed in floating point are compared with the exact fraction of the expected
// double, so a difference in the last bit fails. fact and gcd drop the fractional part of an
// argument: 4.9 counts as 4 and 7.9 as 7. Any literal before "(" is taken as a function name, so
// "2(3)" and "pi(1)" report undefined functions. In "-abs(-2) ** 2" the call runs first, then the
// minus, then the power, giving 4.
TEST(ParserTest, Functions) {
  ExpectEachOnFreshParser({
      {"abs(-0.75)", "3/4"},
      {"abs(2)", "2"},
      {"ceil(-1.5)", "-1"},
      {"ceil(2.1)", "3"},
      {"floor(-1.5)", "-2"},
      {"floor(2.9)", "2"},
      {"sin(1)", OfDouble(std::sin(1.0))},
      {"cos(1)", OfDouble(std::cos(1.0))},
      {"tan(1)", OfDouble(std::tan(1.0))},
      {"asin(0.5)", OfDouble(std::asin(0.5))},
      // Expected values of acos, log and logn come from outside this code:
      // asin and ln at 70 digits with `bc -l`, rounded to the nearest double,
      // then the function's documented double steps done in Python floats.
      // acos(0.5) lands one unit below the nearest double to pi/3.
      {"acos(0.5)", OfDouble(1.0471975511965976)},
      {"atan(1)", OfDouble(std::atan(1.0))},
      {"ln(2)", OfDouble(std::log(2.0))},
      {"log(1000)", "3"},
      {"log(2)", OfDouble(0.3010299956639812)},
      {"logn(2, 8)", "3"},
      {"logn(3, 81)", "4"},
      {"logn(10, 0.01)", OfDouble(-1.9999999999999998)},  // 0.01 is first rounded to a double
      {"sqrt(2)", OfDouble(std::sqrt(2.0))},
      {"max(1, -2)", "1"},
      {"max(-2, 1)", "1"},
      {"min(1, -2)", "-2"},
      {"min(1/3, 0.3)", "3/10"},
      {"fact(4.9)", "24"},
      {"fact(-1)", "1"},
      {"fact(0)", "1"},
      {"fact(20)", "2432902008176640000"},
      {"gcd(-4, 6)", "2"},
      {"gcd(0, 0)", "0"},
      {"gcd(7.9, 21)", "7"},
      {"-abs(-2) ** 2", "4"},
      {"max(abs(-3), min(1, 2)) * 2", "6"},
      {"max((1), 2)", "2"},
      {"sqrt(16) + 1", "5"},
      {"max(1)", "Invalid argument count for ‘max’ (expected 2, got 1)"},
      {"max(1, 2, 3)", "Invalid argument count for ‘max’ (expected 2, got 3)"},
      {"abs()", "Invalid argument count for ‘abs’ (expected 1, got 0)"},
      {"rand(1)", "Invalid argument count for ‘rand’ (expected 0, got 1)"},
      {"foo(1)", "Undefined function ‘foo’"},
      {"2(3)", "Undefined function ‘2’"},
      {"pi(1)", "Undefined function ‘pi’"},
  });
}

// Infinity and NaN have no exact fraction and must become errors that name the function or
// operator. 10 ** 400 is itself fine, an exact integer of 1329 bits; it fails only when sin or a
// fractional power needs it as a double, whose largest value is about 1.8e308.
TEST(ParserTest, FloatingResultsMustBeFinite) {
  ExpectEachOnFreshParser({
      {"sqrt(-1)", "Result of ‘sqrt’ is not a finite number"},
      {"ln(0)", "Result of ‘ln’ is not a finite number"},
      {"log(-1)", "Result of ‘log’ is not a finite number"},
      {"asin(2)", "Result of ‘asin’ is not a finite number"},
      {"acos(-2)", "Result of ‘acos’ is not a finite number"},
      {"logn(1, 8)", "Result of ‘logn’ is not a finite number"},
      {"0 ** -1", "Result of ‘**’ is not a finite number"},
      {"(-8) ** (1/3)", "Result of ‘**’ is not a finite number"},
      {"10 ** 400 ** 0.5", "Result of ‘**’ is not a finite number"},
      {"sin(10 ** 400)", "Result of ‘sin’ is not a finite number"},
  });
}

// Covers both ways to fail: powers, shifts and factorials far beyond the bound, and operations
// whose operands fit but whose result doesn't. 2 ** 60000 has 60001 bits, so the product of two
// has 120001. At the edge, 2 ** 99999 has exactly 100000 bits and passes. With 64 bits, 2 ** 64 -
// 1 is the largest integer, and "1 / 18446744073709551615 / 2" fails because its denominator needs
// 65.
TEST(ParserTest, SizesAreBounded) {
  ExpectEachOnFreshParser({
      {"2 ** 100000000", "Result of ‘**’ exceeds 100000 bits"},
      {"2 ** 100000000000000000000000", "Result of ‘**’ exceeds 100000 bits"},
      {"1 << 1000000", "Result of ‘<<’ exceeds 100000 bits"},
      {"fact(100000)", "Result of ‘fact’ exceeds 100000 bits"},
      {"fact(1e30)", "Result of ‘fact’ exceeds 100000 bits"},
      {"1e1000000", "Error parsing ‘1e1000000’: exceeds 100000 bits"},
      {"(2 ** 60000) * (2 ** 60000)", "Result of ‘*’ exceeds 100000 bits"},
      {"1 / 2 ** 60000 / 2 ** 60000", "Result of ‘/’ exceeds 100000 bits"},
      {"2 ** 99999 == 1 << 99999", "1"},
      {"fact(8000) > 0", "1"},
  });

  // Right at a small bound: 64 bits.
  ExpectEachOnFreshParser(
      {
          {"2 ** 63 - 1 + 2 ** 63", "18446744073709551615"},
          {"2 ** 64", "Result of ‘**’ exceeds 64 bits"},
          {"3 ** 40", "12157665459056928801"},
          {"3 ** 41", "Result of ‘**’ exceeds 64 bits"},
          {"1 << 63", "9223372036854775808"},
          {"1 << 64", "Result of ‘<<’ exceeds 64 bits"},
          {"fact(20)", "2432902008176640000"},
          {"fact(21)", "Result of ‘fact’ exceeds 64 bits"},
          {"18446744073709551615 + 1", "Result of ‘+’ exceeds 64 bits"},
          {"-18446744073709551615 - 1", "Result of ‘-’ exceeds 64 bits"},
          {"4294967296 * 4294967296", "Result of ‘*’ exceeds 64 bits"},
          {"1 / 18446744073709551615 / 2", "Result of ‘/’ exceeds 64 bits"},
          {"0x10000000000000000", "Error parsing ‘0x10000000000000000’: exceeds 64 bits"},
          {"x = 1 << 63", "9223372036854775808"},
          // Results through floating point are bounded too.
          {"0.5 ** 100", "Result of ‘**’ exceeds 64 bits"},
          {"ln(1 + 1 / 2 ** 20)", "Result of ‘ln’ exceeds 64 bits"},
          {"sqrt(0.25)", "1/2"},
      },
      Options{.max_bits = 64});
  // The compound forms need a variable that already sits at the bound: 1 << 63 uses all 64 bits,
  // so doubling it in either way needs a 65th.
  Parser parser(Options{.max_bits = 64});
  ASSERT_EQ(Eval(parser, "x = 1 << 63"), "9223372036854775808");
  EXPECT_EQ(Eval(parser, "x <<= 1"), "Result of ‘<<=’ exceeds 64 bits");
  EXPECT_EQ(Eval(parser, "x *= 2"), "Result of ‘*=’ exceeds 64 bits");
  EXPECT_EQ(Eval(parser, "x"), "9223372036854775808");  // a failed assignment leaves the variable
}

// `term` `count` times, joined by `join`.
std::string Repeat(const std::string& term, const std::string& join, int count) {
  // Starts from one term and adds the rest behind the joiner, so there is none at either end. A
  // count of 1 or less gives the single term.
  std::string text = term;
  for (int i = 1; i < count; ++i) text += join + term;
  return text;
}

std::string OverBudget(uint64_t units) { return "Formula exceeds its work budget of " + std::to_string(units); }

// Checks the limit on total work, first with chains of large operations under the default budget,
// then to the unit with tiny budgets. As a measure, 3 ** 62000 has 98268 bits, or 1536 limbs of 64
// bits, so one such power costs about 2.4 million units, and 2500 of them go well past a billion.
// Statements that begin with an assignment times 0 set up a large variable without adding to the
// sum.
TEST(ParserTest, WorkIsBounded) {
  // Taken from the defaults, so the expected message follows when the default changes.
  const uint64_t budget = Options{}.max_work;
  // Each operation stays within the size bound; together they would take
  // seconds. Without the budget each of these ends with a value.
  ExpectEachOnFreshParser({
      {Repeat("(3**62000/7**35000)*(7**35000/3**62000)", " + ", 1000), OverBudget(budget)},
      {"(y = 3 ** 31000) * 0 + " + Repeat("y * y / y", " - ", 3000), OverBudget(budget)},
      {Repeat("(p = 3 ** 62000) - p", " + ", 2500), OverBudget(budget)},
      {Repeat("fact(8000) / fact(7999)", " + ", 2000), OverBudget(budget)},
      {"(f = 1 / 3 ** 31000) * 0 + " + Repeat("f + 1 / 7 ** 17000", " + ", 2000), OverBudget(budget)},
  });

  // Every operator and call spends one unit, and one per limb of its
  // operands and result, whose denominators count too: 7 for each "+" of
  // small integers here, 5 for abs, 1 for "=".
  ExpectEachOnFreshParser({{"1 + 2 + 3", "6"}, {"abs(1) + 0", "1"}, {"x = 1", "1"}}, Options{.max_work = 14});
  // One unit less than the two sums need: 7 + 7 is 14, over 13, while exactly 14 was enough above.
  // "abs(1) + 0" costs 5 + 7 = 12 and fits; another "+ 0" brings it to 19.
  ExpectEachOnFreshParser({{"1 + 2 + 3", OverBudget(13)}, {"abs(1) + 0", "1"}, {"abs(1) + 0 + 0", OverBudget(13)}},
                          Options{.max_work = 13});
  // Only operators and calls are charged, so a lone literal and the empty statement succeed even
  // with nothing to spend, while "=" already needs its one unit.
  ExpectEachOnFreshParser({{"x = 1", OverBudget(0)}, {"5", "5"}, {"", "0"}}, Options{.max_work = 0});

  // Each statement has the whole budget; a failed one leaves the variables
  // it assigned before.
  Parser parser(Options{.max_work = 14});
  // Uses up the whole budget. The same statement succeeds again next only because each run starts
  // with a new one.
  EXPECT_EQ(Eval(parser, "1 + 2 + 3"), "6");
  EXPECT_EQ(Eval(parser, "1 + 2 + 3"), "6");
  // Spends 1 for "=" and 7 for the first sum, so the second sum would reach 15 and fails. By then
  // x is already stored, which the next line checks.
  EXPECT_EQ(Eval(parser, "(x = 2) + 3 + 4"), OverBudget(14));
  EXPECT_EQ(Eval(parser, "x"), "2");

  // An ordinary formula, with dozens of operators and calls, spends a few
  // units on each: far below the default budget.
  const std::string ordinary =
      Repeat("(a * 1.8 + 32 - b / 3) * max(a, b) % 7 + abs(b - a) ** 2 >= c", " + ", 10);
  // A hundred thousandth of the default budget, so passing here shows how far ordinary formulas
  // stay from the limit.
  Parser small(Options{.max_work = 10'000});
  ASSERT_EQ(Eval(small, "a = 21.5"), "43/2");
  ASSERT_EQ(Eval(small, "b = -7.125"), "-57/8");
  ASSERT_EQ(Eval(small, "c = 0.5"), "1/2");
  // Run is called directly because only success matters, not the value. The error text is read
  // only if the check fails, since the message of a gtest assertion isn't evaluated otherwise.
  auto result = small.Run(ordinary);
  EXPECT_TRUE(result.ok()) << result.error().Text();
}

// The limit is inclusive and counts every byte, blanks and comments too: 65535 spaces and a digit
// make exactly 64 * 1024 bytes and pass, and one more space fails. The row of "$" would give an
// invalid token error if lexing came first.
TEST(ParserTest, LengthIsBounded) {
  const struct {
    std::string statement;
    Options options;
    std::string want;
  } cases[] = {
      {std::string(64 * 1024 - 1, ' ') + "1", {}, "1"},
      {std::string(64 * 1024, ' ') + "1", {}, "Formula is longer than 65536 bytes"},
      // Before anything else: the text is not even lexed.
      {std::string(70'000, '$'), {}, "Formula is longer than 65536 bytes"},
      {"1 + 2", {.max_length = 5}, "3"},
      {"1 + 2 ", {.max_length = 5}, "Formula is longer than 5 bytes"},
      {"# comments count", {.max_length = 5}, "Formula is longer than 5 bytes"},
      {"", {.max_length = 0}, "0"},
  };
  for (const auto& c : cases) {
    // The options are fixed when a parser is constructed, so each row needs its own.
    Parser parser(c.options);
    // Only the first 20 characters and the length are printed, since some statements run to tens
    // of thousands of bytes.
    EXPECT_EQ(Eval(parser, c.statement), c.want) << c.statement.substr(0, 20) << "... of " << c.statement.size();
  }
}

// Each sequence is a short session in which later steps see what earlier ones stored. "a + b"
// names b even when both are undefined, as the right side is read first. "t2 = " has the target as
// its only operand, so it's read as the right side and reported as undefined. Shadowing pi leaves
// tau alone, because tau is a stored value and isn't computed from pi on use.
TEST(ParserTest, AssignmentsPersistOnTheParser) {
  const struct {
    std::vector<Case> steps;
  } sequences[] = {
      {{{"x = 5", "5"}, {"x * 2", "10"}, {"x", "5"}}},
      {{{"x += 1", "Undefined variable ‘x’"}}},
      {{{"3 = 4", "Can't assign to literal"},
        {"3 += 1", "Can't assign to literal"},
        {"1 + 2 = 3", "Can't assign to literal"}}},
      {{{"a + b", "Undefined variable ‘b’"},
        {"a = 1", "1"},
        {"a + b", "Undefined variable ‘b’"},
        {"b + a", "Undefined variable ‘b’"}}},
      // Chains group to the right.
      {{{"a = b = 2", "2"}, {"a", "2"}, {"b", "2"}, {"a = (b = 3) + 1", "4"}, {"b", "3"}}},
      // Every compound assignment.
      {{{"x = 3", "3"},
        {"x += 2", "5"},
        {"x -= 1", "4"},
        {"x *= 3", "12"},
        {"x /= 8", "3/2"},
        {"x %= 1", "1/2"},
        {"x **= 2", "1/4"},
        {"x", "1/4"}}},
      {{{"y = 6", "6"},
        {"y &= 3", "2"},
        {"y |= 8", "10"},
        {"y ^= 15", "5"},
        {"y <<= 2", "20"},
        {"y >>= 1", "10"},
        {"y", "10"}}},
      {{{"x = 1", "1"}, {"x /= 0", "Division by zero"}, {"x %= 0", "Division by zero"}, {"x", "1"}}},
      // Earlier assignments of a failing statement stay; a statement that does not lex runs nothing.
      {{{"(x = 1) + y", "Undefined variable ‘y’"},
        {"x", "1"},
        {"z = 1 $", "Invalid token ‘$’"},
        {"z", "Undefined variable ‘z’"}}},
      // Defaults can be shadowed on a parser.
      {{{"pi = 3", "3"}, {"pi * 2", "6"}, {"tau == 6", "0"}}},
      // As the pipeline binds tag values: the text of a value that is not a number.
      {{{"t1 = 21.5", "43/2"}, {"node.level = 0x10", "16"}, {"t1 + node.level", "75/2"}}},
      {{{"t2 = ", "Undefined variable ‘t2’"},
        {"t3 = abc", "Undefined variable ‘abc’"},
        {"t4 = true", "1"},
        {"t2", "Undefined variable ‘t2’"},
        {"t4", "1"}}},
      {{{"温度 = 3", "3"}, {"温度 * 2", "6"}, {"(x) = 4", "4"}, {"x", "4"}}},
      // Stacks start empty for each statement, also after an error.
      {{{"max(1, (2", "Unmatched parentheses"}, {"1 + 1", "2"}, {"max(1", "Unmatched parentheses"}, {"abs(-1)", "1"}}},
  };
  // The parser is made once per sequence, not per step; with one per step the variables would be
  // lost between statements.
  for (const auto& sequence : sequences) {
    Parser parser;
    for (const Case& step : sequence.steps) EXPECT_EQ(Eval(parser, step.statement), step.want) << step.statement;
  }
}

// Values are handed around by pointer, so an operation that wrote into its operand would alter a
// constant for every parser. The test first does arithmetic on shared constants and checks that
// they keep their values, then checks which results are the shared objects themselves.
TEST(ParserTest, SharedValuesAreNeverChanged) {
  const mpq_class pi = ExactValue(3.141592653589793);
  Parser parser;
  EXPECT_EQ(Eval(parser, "ceil(pi)"), "4");
  // 3 + pi - pi is exactly 3 in fractions. Were abs or the minus to change its operand in place,
  // later uses of pi would show it.
  EXPECT_EQ(Eval(parser, "floor(pi) + abs(-pi) + -pi"), "3");
  EXPECT_EQ(Eval(parser, "x = pi"), ExactString(pi));
  EXPECT_EQ(Eval(parser, "x += 1"), ExactString(pi + 1));
  EXPECT_EQ(Eval(parser, "pi"), ExactString(pi));
  EXPECT_EQ(*defaultVariables().at("pi"), pi);
  // This creates a variable named true on this parser with the value 2; the shared 1 behind the
  // default must stay, as the next line checks.
  EXPECT_EQ(Eval(parser, "true += 1"), "2");
  EXPECT_EQ(*RatTrue(), 1);
  EXPECT_EQ(Eval(parser, "false -= 1"), "-1");
  EXPECT_EQ(*RatFalse(), 0);
  // A second parser shows that the assignments to true and false above stayed with the first one.
  Parser fresh;
  EXPECT_EQ(Eval(fresh, "true + false"), "1");

  // Comparisons hand out the shared true and false; "=" and max/min hand on
  // the value they received.
  auto yes = parser.Run("1 < 2");
  auto no = parser.Run("2 < 1");
  ASSERT_TRUE(yes.ok() && no.ok());
  // Compares addresses, not numbers: a new value equal to 1 would pass a comparison of values but
  // not this one.
  EXPECT_EQ(yes->get(), RatTrue().get());
  EXPECT_EQ(no->get(), RatFalse().get());
  auto alias = parser.Run("y = e");
  auto larger = parser.Run("max(e, 1)");
  ASSERT_TRUE(alias.ok() && larger.ok());
  // Assignment and max return the very object they were given, so both results must have the
  // address of the default e.
  EXPECT_EQ(alias->get(), defaultVariables().at("e").get());
  EXPECT_EQ(larger->get(), defaultVariables().at("e").get());
}

// list() returns 1 and writes its names to the configured stream, each followed by a space, with a
// newline at the end, so the blank before the newline is expected. Options holds a plain pointer
// to the stream, which therefore has to outlive the parser; declaring it first ensures that.
TEST(ParserTest, ListWritesTheFunctionNames) {
  std::ostringstream out;
  Parser parser(Options{.list_output = &out});
  EXPECT_EQ(Eval(parser, "list()"), "1");
  EXPECT_EQ(out.str(), "abs ceil floor sin cos tan asin acos atan ln log logn max min sqrt rand fact gcd list \n");
}

}  // namespace
}  // namespace computed::expr::formula
