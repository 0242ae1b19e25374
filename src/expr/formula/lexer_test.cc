/*
 * Runs Lex over tables of statements and compares whole token streams, or the error text. Expected
 * streams are written as plain rows; both they and the tokens from the lexer are turned into
 * strings of one format, so a single comparison covers type, text, position and count, and a
 * failure shows both streams in full. Number texts that could not be read as values still appear
 * as tokens, because the lexer leaves that check to the literal reader.
 */
#include "expr/formula/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace computed::expr::formula {
namespace {

using T = TokenType;

struct Expected {
  T type;
  std::string text;
  // Counted in characters from 0, not bytes.
  int pos;
};

// Gives each token as its type name, quoted text and position, ending in "; ". The format must
// stay the same as in the overload below, or equal streams would compare unequal.
std::string Describe(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    out += std::string(TypeName(t.Type)) + " '" + t.Value + "'@" + std::to_string(t.Pos) + "; ";
  }
  return out;
}

// Types are compared through TypeName, so two types sharing a name would pass as equal here.
std::string Describe(const std::vector<Expected>& tokens) {
  std::string out;
  for (const Expected& t : tokens)
    out += std::string(TypeName(t.type)) + " '" + t.text + "'@" + std::to_string(t.pos) + "; ";
  return out;
}

// The rows pin where one token ends and the next starts. In "温度*2" the two letters take three
// bytes each, yet "*" is at 2, because positions count characters. In "1.2.3e--4" the number takes
// digits, dots, the exponent letter and one minus, giving "1.2.3e-"; the second minus follows a
// number, so it is binary, and "4" is a token of its own. "a===b" takes two equal signs first and
// leaves the third as an assignment.
TEST(LexTest, Tokens) {
  // In "1 # comment $ !" the end token is at 2, where the "#" stands, and the characters after it
  // raise no error.
  const struct {
    std::string text;
    // Has to close with the end token, whose position is the number of characters read before it;
    // four blanks alone give 4.
    std::vector<Expected> tokens;
  } cases[] = {
      {"", {{T::kEOF, "", 0}}},
      {" \t\r\n", {{T::kEOF, "", 4}}},
      {"1 # comment $ !", {{T::kDecimal, "1", 0}, {T::kEOF, "", 2}}},
      {"#", {{T::kEOF, "", 0}}},
      // Identifiers: letters of any script, "_", then also ASCII digits and ".".
      {"node.temp+1",
       {{T::kIdentifier, "node.temp", 0}, {T::kPlus, "+", 9}, {T::kDecimal, "1", 10}, {T::kEOF, "", 11}}},
      {"温度*2", {{T::kIdentifier, "温度", 0}, {T::kMultiply, "*", 2}, {T::kDecimal, "2", 3}, {T::kEOF, "", 4}}},
      {"t_1 _x Ärger",
       {{T::kIdentifier, "t_1", 0}, {T::kIdentifier, "_x", 4}, {T::kIdentifier, "Ärger", 7}, {T::kEOF, "", 12}}},
      {"a1.b2", {{T::kIdentifier, "a1.b2", 0}, {T::kEOF, "", 5}}},
      // Decimals take digits, ".", "e", "E" and a "-" right after the exponent letter; not a "+".
      {"1.5e-3", {{T::kDecimal, "1.5e-3", 0}, {T::kEOF, "", 6}}},
      {"2E-5 .5 5.", {{T::kDecimal, "2E-5", 0}, {T::kDecimal, ".5", 5}, {T::kDecimal, "5.", 8}, {T::kEOF, "", 10}}},
      {"1e+3", {{T::kDecimal, "1e", 0}, {T::kPlus, "+", 2}, {T::kDecimal, "3", 3}, {T::kEOF, "", 4}}},
      {"1.2.3e--4", {{T::kDecimal, "1.2.3e-", 0}, {T::kMinus, "-", 7}, {T::kDecimal, "4", 8}, {T::kEOF, "", 9}}},
      {"1x", {{T::kDecimal, "1", 0}, {T::kIdentifier, "x", 1}, {T::kEOF, "", 2}}},
      // Prefixed numbers.
      {"0x1Fg+1", {{T::kHex, "0x1Fg", 0}, {T::kPlus, "+", 5}, {T::kDecimal, "1", 6}, {T::kEOF, "", 7}}},
      {"0X", {{T::kHex, "0X", 0}, {T::kEOF, "", 2}}},
      {"0b1012", {{T::kBinary, "0b101", 0}, {T::kDecimal, "2", 5}, {T::kEOF, "", 6}}},
      {"0B1", {{T::kBinary, "0B1", 0}, {T::kEOF, "", 3}}},
      {"0o178", {{T::kOctal, "0o17", 0}, {T::kDecimal, "8", 4}, {T::kEOF, "", 5}}},
      {"0O7", {{T::kOctal, "0O7", 0}, {T::kEOF, "", 3}}},
      {"00x1", {{T::kDecimal, "00", 0}, {T::kIdentifier, "x1", 2}, {T::kEOF, "", 4}}},
      // Operators are read greedily.
      {"a**=b**c",
       {{T::kIdentifier, "a", 0},
        {T::kPowerAssign, "**=", 1},
        {T::kIdentifier, "b", 4},
        {T::kPower, "**", 5},
        {T::kIdentifier, "c", 7},
        {T::kEOF, "", 8}}},
      {"1<<=2<<3<=4<5",
       {{T::kDecimal, "1", 0},
        {T::kShiftLeftAssign, "<<=", 1},
        {T::kDecimal, "2", 4},
        {T::kShiftLeft, "<<", 5},
        {T::kDecimal, "3", 7},
        {T::kLessEqual, "<=", 8},
        {T::kDecimal, "4", 10},
        {T::kLess, "<", 11},
        {T::kDecimal, "5", 12},
        {T::kEOF, "", 13}}},
      {"1>>=2>>3>=4>5",
       {{T::kDecimal, "1", 0},
        {T::kShiftRightAssign, ">>=", 1},
        {T::kDecimal, "2", 4},
        {T::kShiftRight, ">>", 5},
        {T::kDecimal, "3", 7},
        {T::kGreaterEqual, ">=", 8},
        {T::kDecimal, "4", 10},
        {T::kGreater, ">", 11},
        {T::kDecimal, "5", 12},
        {T::kEOF, "", 13}}},
      {"a==b!=c=d",
       {{T::kIdentifier, "a", 0},
        {T::kEqual, "==", 1},
        {T::kIdentifier, "b", 3},
        {T::kNotEqual, "!=", 4},
        {T::kIdentifier, "c", 6},
        {T::kAssign, "=", 7},
        {T::kIdentifier, "d", 8},
        {T::kEOF, "", 9}}},
      {"a===b",
       {{T::kIdentifier, "a", 0},
        {T::kEqual, "==", 1},
        {T::kAssign, "=", 3},
        {T::kIdentifier, "b", 4},
        {T::kEOF, "", 5}}},
      {"~(1,2)",
       {{T::kBitNot, "~", 0},
        {T::kLeftParen, "(", 1},
        {T::kDecimal, "1", 2},
        {T::kComma, ",", 3},
        {T::kDecimal, "2", 4},
        {T::kRightParen, ")", 5},
        {T::kEOF, "", 6}}},
      // "-" is unary at the start and after "(", "," or an operator, unless "=" follows.
      {"-1", {{T::kUnaryMinus, "-", 0}, {T::kDecimal, "1", 1}, {T::kEOF, "", 2}}},
      {"2-1", {{T::kDecimal, "2", 0}, {T::kMinus, "-", 1}, {T::kDecimal, "1", 2}, {T::kEOF, "", 3}}},
      {"2 - -1",
       {{T::kDecimal, "2", 0}, {T::kMinus, "-", 2}, {T::kUnaryMinus, "-", 4}, {T::kDecimal, "1", 5}, {T::kEOF, "", 6}}},
      {"--x", {{T::kUnaryMinus, "-", 0}, {T::kUnaryMinus, "-", 1}, {T::kIdentifier, "x", 2}, {T::kEOF, "", 3}}},
      {"f(-1,-2)",
       {{T::kIdentifier, "f", 0},
        {T::kLeftParen, "(", 1},
        {T::kUnaryMinus, "-", 2},
        {T::kDecimal, "1", 3},
        {T::kComma, ",", 4},
        {T::kUnaryMinus, "-", 5},
        {T::kDecimal, "2", 6},
        {T::kRightParen, ")", 7},
        {T::kEOF, "", 8}}},
      {"(1)-2",
       {{T::kLeftParen, "(", 0},
        {T::kDecimal, "1", 1},
        {T::kRightParen, ")", 2},
        {T::kMinus, "-", 3},
        {T::kDecimal, "2", 4},
        {T::kEOF, "", 5}}},
      {"x-=1", {{T::kIdentifier, "x", 0}, {T::kMinusAssign, "-=", 1}, {T::kDecimal, "1", 3}, {T::kEOF, "", 4}}},
      {"-=1", {{T::kMinusAssign, "-=", 0}, {T::kDecimal, "1", 2}, {T::kEOF, "", 3}}},
      {"x=-1",
       {{T::kIdentifier, "x", 0},
        {T::kAssign, "=", 1},
        {T::kUnaryMinus, "-", 2},
        {T::kDecimal, "1", 3},
        {T::kEOF, "", 4}}},
      {"x+=1-=2",
       {{T::kIdentifier, "x", 0},
        {T::kPlusAssign, "+=", 1},
        {T::kDecimal, "1", 3},
        {T::kMinusAssign, "-=", 4},
        {T::kDecimal, "2", 6},
        {T::kEOF, "", 7}}},
      {"a/=b*=c%=d&=e|=f^=g",
       {{T::kIdentifier, "a", 0},
        {T::kDivideAssign, "/=", 1},
        {T::kIdentifier, "b", 3},
        {T::kMultiplyAssign, "*=", 4},
        {T::kIdentifier, "c", 6},
        {T::kModuloAssign, "%=", 7},
        {T::kIdentifier, "d", 9},
        {T::kBitAndAssign, "&=", 10},
        {T::kIdentifier, "e", 12},
        {T::kBitOrAssign, "|=", 13},
        {T::kIdentifier, "f", 15},
        {T::kBitXorAssign, "^=", 16},
        {T::kIdentifier, "g", 18},
        {T::kEOF, "", 19}}},
  };
  for (const auto& c : cases) {
    auto tokens = Lex(c.text);
    // Has to stop here on failure, since the next line dereferences the result. The streamed text
    // is evaluated only when the assertion fails, so error() is not called on a good result.
    ASSERT_TRUE(tokens.ok()) << c.text << ": " << tokens.error().Text();
    EXPECT_EQ(Describe(*tokens), Describe(c.tokens)) << c.text;
  }
}

// Lexing ends at the first character that fits no token, so "{{a}}" reports one brace and
// "\xc0\xaf" one U+FFFD, though both bytes are invalid. A form feed fails because only space, tab,
// newline and carriage return separate tokens. A lone "!" has its own message, as it could have
// begun "!="; in "1 ! 2" the next character is a blank, not "=".
TEST(LexTest, Errors) {
  const struct {
    std::string text;
    // The whole message, compared exactly, including its curly quotes.
    std::string error;
  } cases[] = {
      {"1 ! 2", "Invalid operation ‘!’"},
      {"!", "Invalid operation ‘!’"},
      {"a $ b", "Invalid token ‘$’"},
      {"a; b", "Invalid token ‘;’"},
      {"a\fb", "Invalid token ‘\f’"},
      {"a\u00a0b", "Invalid token ‘\u00a0’"},  // a no-break space is no separator
      {"\uff11", "Invalid token ‘\uff11’"},    // a full-width digit is neither digit nor letter
      {"a \xff", "Invalid token ‘\uFFFD’"},    // invalid UTF-8
      {"\xc0\xaf", "Invalid token ‘\uFFFD’"},  // overlong
      {"{{a}}", "Invalid token ‘{’"},
  };
  for (const auto& c : cases) {
    auto tokens = Lex(c.text);
    ASSERT_FALSE(tokens.ok()) << c.text;
    EXPECT_EQ(tokens.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace computed::expr::formula
