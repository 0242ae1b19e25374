// Truthiness, number and text conversion, comparison and equality.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "expr/jsonlogic/abort.h"
#include "expr/jsonlogic/compare.h"
#include "expr/jsonlogic/convert.h"
#include "support/jsonlogic_cases.h"

namespace computed::expr::jsonlogic {
namespace {

using check::ParseOrDie;

// JSON text can spell neither NaN nor an infinity, so tables that need them hold built values
// instead of text to parse.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Emptiness decides for texts, not content: "0" and "false" are both true. A list holding one null
// is true as well, because its elements are not looked at.
TEST(ConvertTest, Truthiness) {
  struct {
    json::Value value;
    bool expected;
  } cases[] = {
      {true, true},           {false, false},       {0.0, false},        {-0.0, false},
      {2.5, true},            {kNaN, true},         {"", false},         {"0", true},
      {"false", true},        {json::Array{}, false}, {json::Array{json::Value()}, true},
      {json::Object{}, false}, {json::MakeObject({{"a", json::Value()}}), true}, {json::Value(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTrue(c.value), c.expected) << check::Show(c.value);
}

// The zeros in the table are mostly rejected texts: a space at either end, a comma, a hexadecimal
// prefix or an exponent without digits each void the whole text. "1e-400" differs, being well
// formed but too small for a double.
TEST(ConvertTest, ToNumber) {
  struct {
    json::Value value;
    double expected;
  } cases[] = {
      {4.25, 4.25},     {"12", 12},      {"-1.5", -1.5},   {"+3", 3},      {"1e3", 1000},   {"2.5E-1", 0.25},
      {".5", 0.5},      {"5.", 5},       {"abc", 0},       {"", 0},        {" 1", 0},       {"1 ", 0},
      {"1,5", 0},       {"0x10", 0},     {"1e", 0},        {"-", 0},       {"Infinity", 0}, {"NaN", 0},
      {"1e400", kInf},  {"-1e400", -kInf}, {"1e-400", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToNumber(c.value), c.expected) << check::Show(c.value);
  // NaN equals nothing, itself included, so it cannot be a row checked with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(ToNumber(kNaN)));

  // The list holding 1.0 shows that a one-element list is not unwrapped to its number.
  for (const json::Value& bad : {json::Value(true), json::Value(), json::Value(json::Array{1.0}),
                                 json::Value(json::Object{})}) {
    EXPECT_THROW(ToNumber(bad), Abort) << check::Show(bad);
  }
}

// Large and small values stay free of exponents, and the sign of negative zero survives as "-0".
// Null gives an empty text here, although ToNumber aborts on it.
TEST(ConvertTest, ToString) {
  struct {
    json::Value value;
    const char* expected;
  } cases[] = {
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {-0.0, "-0"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {"text", "text"},
      {json::Value(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.value), c.expected) << check::Show(c.value);

  for (const json::Value& bad : {json::Value(false), json::Value(json::Array{}), json::Value(json::Object{})}) {
    EXPECT_THROW(ToString(bad), Abort) << check::Show(bad);
  }
}

// The left operand sets the kind of comparison. With the text "10" on the left, 9 is compared as a
// text and "10" comes first because '1' sorts below '9'; with the number 10 on the left, "9" is
// read as a number and the answer is false.
TEST(ConvertTest, LessLooksAtTheLeftOperand) {
  struct {
    const char* a;
    const char* b;
    bool expected;
  } cases[] = {
      {"1", "2", true},       {"2", "1", false},       {"1", "1", false},   {"1", "\"2\"", true},
      {"\"10\"", "\"9\"", true}, {"\"10\"", "9", true},  {"10", "\"9\"", false}, {"null", "1", true},
      {"\"a\"", "\"b\"", true}, {"\"b\"", "\"a\"", false}, {"\"a\"", "null", false},
      {"\"\\u00e9\"", "\"z\"", false},  // bytes, not letters: 0xC3 is above 'z'
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Less(ParseOrDie(c.a), ParseOrDie(c.b)), c.expected) << c.a << " < " << c.b;
  }
  // Null is accepted on the left of a number, as the table above shows, but aborts on the right of
  // one.
  struct {
    const char* a;
    const char* b;
  } aborts[] = {{"1", "true"}, {"1", "null"}, {"1", "[1]"}, {"true", "1"}, {"\"a\"", "false"}, {"[1]", "2"}};
  for (const auto& c : aborts) EXPECT_THROW(Less(ParseOrDie(c.a), ParseOrDie(c.b)), Abort) << c.a << " < " << c.b;
}

// Loose equality is not symmetric, so several pairs appear in both orders. 1 == "1.0" reads the
// text as a number and holds, while "1.0" == 1 compares the texts "1.0" and "1" and does not. A
// boolean on the left compares truthiness, which makes true == 5 and false == [] hold.
TEST(ConvertTest, LooseAndStrictEquality) {
  struct {
    const char* a;
    const char* b;
    bool loose;
    bool strict;
  } cases[] = {
      {"1", "1", true, true},
      {"1", "\"1\"", true, false},
      {"\"1\"", "1", true, false},
      {"\"1.0\"", "1", false, false},
      {"1", "\"1.0\"", true, false},
      {"0", "\"abc\"", true, false},
      {"null", "\"\"", true, false},
      {"null", "null", true, true},
      {"true", "\"x\"", true, false},
      {"true", "5", true, false},
      {"false", "0", true, false},
      {"false", "[]", true, false},
      {"true", "true", true, true},
      {"\"a\"", "\"a\"", true, true},
      {"\"a\"", "\"b\"", false, false},
      {"\"\"", "null", true, false},
  };
  for (const auto& c : cases) {
    json::Value a = ParseOrDie(c.a), b = ParseOrDie(c.b);
    EXPECT_EQ(Equals(a, b), c.loose) << c.a << " == " << c.b;
    EXPECT_EQ(HardEquals(a, b), c.strict) << c.a << " === " << c.b;
  }
  EXPECT_FALSE(Equals(kNaN, kNaN));

  // Two identical lists abort as well: loose equality has no rule for a list on the left. A
  // boolean on the right of a number or text also aborts, though the reverse order is answered.
  struct {
    const char* a;
    const char* b;
  } aborts[] = {{"1", "true"}, {"1", "null"}, {"\"a\"", "true"}, {"[1]", "[1]"}, {"{}", "\"\""}, {"\"a\"", "[]"}};
  for (const auto& c : aborts) {
    EXPECT_THROW(Equals(ParseOrDie(c.a), ParseOrDie(c.b)), Abort) << c.a << " == " << c.b;
  }
  // Of different kinds, strict equality does not look further.
  EXPECT_FALSE(HardEquals(ParseOrDie("1"), ParseOrDie("true")));
}

}  // namespace
}  // namespace computed::expr::jsonlogic
