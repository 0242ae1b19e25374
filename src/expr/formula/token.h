#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace computed::expr::formula {

// The kinds of token of a formula. The groups are contiguous ranges, which
// the Token tests below rely on: keep the order.
enum class TokenType : uint8_t {
  kEOF,
  // Literals.
  kIdentifier,
  kDecimal,
  kHex,
  kBinary,
  kOctal,
  // Operators, arithmetic first.
  kPlus,
  kMinus,
  kDivide,
  kMultiply,
  kPower,
  kModulo,
  kUnaryMinus,
  // Bitwise operators and their compound assignments.
  kBitAnd,
  kBitOr,
  kBitXor,
  kShiftLeft,
  kShiftRight,
  kBitNot,
  kBitAndAssign,
  kBitOrAssign,
  kBitXorAssign,
  kShiftLeftAssign,
  kShiftRightAssign,
  // Assignment and the arithmetic compound assignments.
  kAssign,
  kPlusAssign,
  kMinusAssign,
  kDivideAssign,
  kMultiplyAssign,
  kPowerAssign,
  kModuloAssign,
  // Comparisons.
  kNotEqual,
  kEqual,
  kGreater,
  kGreaterEqual,
  kLess,
  kLessEqual,
  // Punctuation.
  kLeftParen,
  kRightParen,
  kComma,
};

inline constexpr int kTokenTypeCount = static_cast<int>(TokenType::kComma) + 1;

// The name of a token type in error messages: "end of line", "identifier",
// "hex number", ... and the operator text for operators.
std::string_view TypeName(TokenType type);

struct Token {
  TokenType Type = TokenType::kEOF;
  std::string Value;  // the source text
  int Pos = 0;        // index, in characters, where the token starts

  bool Is(TokenType type) const { return Type == type; }
  // An identifier or a number.
  bool IsLiteral() const { return Within(TokenType::kIdentifier, TokenType::kOctal); }
  // Any operator, "+" through "<=".
  bool IsOperator() const { return Within(TokenType::kPlus, TokenType::kLessEqual); }
  // The six bitwise operators and their five compound assignments.
  bool IsBitwise() const { return Within(TokenType::kBitAnd, TokenType::kShiftRightAssign); }
  // "=" and the eleven compound assignments.
  bool IsAssignment() const { return Within(TokenType::kBitAndAssign, TokenType::kModuloAssign); }
  const std::string& String() const { return Value; }

 private:
  bool Within(TokenType first, TokenType last) const { return first <= Type && Type <= last; }
};

}  // namespace computed::expr::formula
