/*
 * Checks that the order of TokenType, the range tests on Token, the name table and the lexer
 * agree. Two tests walk the enumerators by numeric value, so a type added before kComma is covered
 * by their loops, while the expected groups and descriptive names are written out by hand.
 */
#include "expr/formula/token.h"

#include <gtest/gtest.h>

#include <set>

#include "expr/formula/lexer.h"

namespace computed::expr::formula {
namespace {

using T = TokenType;

TEST(TokenTest, GroupTestsCoverExactlyTheirTypes) {
  const std::set<T> literals = {T::kIdentifier, T::kDecimal, T::kHex, T::kBinary, T::kOctal};
  const std::set<T> bitwise = {T::kBitAnd,       T::kBitOr,           T::kBitXor,          T::kShiftLeft,
                               T::kShiftRight,   T::kBitNot,          T::kBitAndAssign,    T::kBitOrAssign,
                               T::kBitXorAssign, T::kShiftLeftAssign, T::kShiftRightAssign};
  // The five bitwise compound assignments are in this set and in the bitwise one, because the two
  // ranges overlap.
  const std::set<T> assignments = {T::kAssign,         T::kPlusAssign,   T::kMinusAssign,     T::kDivideAssign,
                                   T::kMultiplyAssign, T::kPowerAssign,  T::kModuloAssign,    T::kBitAndAssign,
                                   T::kBitOrAssign,    T::kBitXorAssign, T::kShiftLeftAssign, T::kShiftRightAssign};
  // A new type that is in neither this set nor the literals is expected to be an operator.
  const std::set<T> not_operators = {T::kEOF, T::kLeftParen, T::kRightParen, T::kComma};

  for (int i = 0; i < kTokenTypeCount; ++i) {
    const T type = static_cast<T>(i);
    const Token token{type, "x", 0};
    SCOPED_TRACE(TypeName(type));
    EXPECT_TRUE(token.Is(type));
    // The modulo wraps the last type round: kComma, 39, is compared with 40 % 40 = 0, kEOF.
    EXPECT_FALSE(token.Is(static_cast<T>((i + 1) % kTokenTypeCount)));
    EXPECT_EQ(token.IsLiteral(), literals.count(type) == 1);
    EXPECT_EQ(token.IsBitwise(), bitwise.count(type) == 1);
    EXPECT_EQ(token.IsAssignment(), assignments.count(type) == 1);
    EXPECT_EQ(token.IsOperator(), literals.count(type) == 0 && not_operators.count(type) == 0);
  }
}

TEST(TokenTest, OperatorNamesAreTheTextsThatLexToThem) {
  // Starts at kPlus because the names before it are descriptions, not source text.
  for (int i = static_cast<int>(T::kPlus); i < kTokenTypeCount; ++i) {
    const T type = static_cast<T>(i);
    const std::string name(TypeName(type));
    // A unary minus is a "-" where an operand starts; the others sit between two operands.
    const std::string text = type == T::kUnaryMinus ? name + "1" : "a " + name + " 1";
    auto tokens = Lex(text);
    ASSERT_TRUE(tokens.ok()) << text;
    // "a ** 1" has its operator at index 1, after the operand; "-1" has it at index 0.
    const Token& token = type == T::kUnaryMinus ? (*tokens)[0] : (*tokens)[1];
    EXPECT_EQ(token.Type, type) << text;
    EXPECT_EQ(token.String(), name);
  }
}

TEST(TokenTest, LiteralAndEndNames) {
  const struct {
    T type;
    std::string_view name;
  } cases[] = {
      {T::kEOF, "end of line"}, {T::kIdentifier, "identifier"}, {T::kDecimal, "decimal number"},
      {T::kHex, "hex number"},  {T::kBinary, "binary number"},  {T::kOctal, "octal number"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeName(c.type), c.name);
}

}  // namespace
}  // namespace computed::expr::formula
