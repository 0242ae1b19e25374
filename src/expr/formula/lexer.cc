/*
 * Turns a statement into tokens in one left-to-right pass. Each round of the loop decodes one
 * UTF-8 character, picks a token kind from it, consumes the rest of that token and appends it with
 * its text and start. Two cursors move together: a byte offset for slicing the text and a
 * character count for the positions reported. Whether a minus is unary depends on the token
 * appended just before, so tokens must be produced in order. The first character that fits nowhere
 * ends the pass with an error.
 */
#include "expr/formula/lexer.h"

#include "expr/formula/messages.h"
#include "expr/formula/unicode_letters.h"
#include "util/format.h"

namespace computed::expr::formula {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t c;
  // Bytes to advance by: 1 for an invalid byte, so decoding resumes at the very next one.
  size_t size;
};

// One UTF-8 character at text[i]; an invalid byte reads as U+FFFD on its own.
Decoded DecodeAt(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms, so
  // they get size 0.
  size_t size = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (size == 0 || b0 > 0xF4 || i + size > text.size()) return {kReplacement, 1};
  // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  char32_t c = b0 & (0x7F >> size);
  for (size_t k = 1; k < size; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {kReplacement, 1};
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  // E0 80 AF passes the checks above but yields 0x2F, below 0x800, so it is refused; surrogates
  // are not characters either.
  bool overlong = (size == 3 && c < 0x800) || (size == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {kReplacement, 1};
  return {c, size};
}

std::string Encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds upper case onto lower; '@' and '[' become '`' and '{', just outside the
// range.
bool IsAsciiAlnum(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// The operator that starts with `c`, `doubled` for "**", "<<" and ">>",
// `assign` when "=" follows.
TokenType OperatorType(char c, bool doubled, bool assign) {
  switch (c) {
    case '+':
      return assign ? TokenType::kPlusAssign : TokenType::kPlus;
    case '-':
      return assign ? TokenType::kMinusAssign : TokenType::kMinus;
    case '/':
      return assign ? TokenType::kDivideAssign : TokenType::kDivide;
    case '%':
      return assign ? TokenType::kModuloAssign : TokenType::kModulo;
    case '&':
      return assign ? TokenType::kBitAndAssign : TokenType::kBitAnd;
    case '|':
      return assign ? TokenType::kBitOrAssign : TokenType::kBitOr;
    case '^':
      return assign ? TokenType::kBitXorAssign : TokenType::kBitXor;
    case '=':
      return assign ? TokenType::kEqual : TokenType::kAssign;
    case '*':
      if (doubled) return assign ? TokenType::kPowerAssign : TokenType::kPower;
      return assign ? TokenType::kMultiplyAssign : TokenType::kMultiply;
    case '<':
      if (doubled) return assign ? TokenType::kShiftLeftAssign : TokenType::kShiftLeft;
      return assign ? TokenType::kLessEqual : TokenType::kLess;
    default:  // '>'
      if (doubled) return assign ? TokenType::kShiftRightAssign : TokenType::kShiftRight;
      return assign ? TokenType::kGreaterEqual : TokenType::kGreater;
  }
}

// A "-" is a unary minus at the start, after "(", after "," and after another
// operator.
bool StartsOperand(const std::vector<Token>& tokens) {
  if (tokens.empty()) return true;
  const Token& previous = tokens.back();
  // An earlier unary minus counts as an operator, so in "--x" both are unary.
  return previous.IsOperator() || previous.Is(TokenType::kLeftParen) || previous.Is(TokenType::kComma);
}

}  // namespace

util::Status LexInto(std::string_view text, std::vector<Token>& tokens) {
  tokens.clear();
  size_t i = 0;
  int pos = 0;  // in characters
  // Cuts the text from `start` up to the current `i`, so call it only after `i` has passed the
  // token.
  auto emit = [&](TokenType type, size_t start, int start_pos) {
    tokens.push_back(Token{type, std::string(text.substr(start, i - start)), start_pos});
  };
  auto next_is = [&](char c) { return i < text.size() && text[i] == c; };
  // Takes ASCII characters while `accept` holds; they count one position each.
  auto take_while = [&](auto accept) {
    while (i < text.size() && accept(text[i])) {
      ++i;
      ++pos;
    }
  };

  while (i < text.size()) {
    const size_t start = i;
    const int start_pos = pos;
    const Decoded d = DecodeAt(text, i);
    // Non-ASCII characters become '\0', which matches no branch below, so they end in the default
    // case unless they are letters.
    const char c = d.c < 0x80 ? static_cast<char>(d.c) : '\0';

    if (d.c == '_' || IsLetter(d.c)) {
      i += d.size;
      ++pos;
      while (i < text.size()) {
        Decoded next = DecodeAt(text, i);
        bool continues =
            next.c == '_' || next.c == '.' || (next.c < 0x80 && IsDigit(static_cast<char>(next.c))) || IsLetter(next.c);
        if (!continues) break;
        i += next.size;
        ++pos;
      }
      emit(TokenType::kIdentifier, start, start_pos);
      continue;
    }

    if (IsDigit(c) || c == '.') {
      ++i;
      ++pos;
      TokenType type = TokenType::kDecimal;
      if (c == '0' && i < text.size()) {
        char prefix = static_cast<char>(text[i] | 0x20);
        if (prefix == 'x') {
          type = TokenType::kHex;
          ++i, ++pos;
          // Takes letters beyond F too, so "0x1Fg" stays one token that ReadLiteral refuses,
          // instead of splitting into a number and a name.
          take_while(IsAsciiAlnum);
        } else if (prefix == 'b') {
          type = TokenType::kBinary;
          ++i, ++pos;
          // Stops at the first other digit: "0b1012" gives "0b101" and then "2".
          take_while([](char k) { return k == '0' || k == '1'; });
        } else if (prefix == 'o') {
          type = TokenType::kOctal;
          ++i, ++pos;
          take_while([](char k) { return k >= '0' && k <= '7'; });
        }
      }
      if (type == TokenType::kDecimal) {
        while (i < text.size() && (IsDigit(text[i]) || text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
          bool exponent = text[i] == 'e' || text[i] == 'E';
          ++i, ++pos;
          // Only a minus directly after the exponent letter belongs to the number; "1e+3" splits
          // at the plus.
          if (exponent && next_is('-')) ++i, ++pos;
        }
      }
      emit(type, start, start_pos);
      continue;
    }

    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i, ++pos;
      continue;
    }
    // Leaves the loop, so the end token's position is that of the "#".
    if (c == '#') break;

    switch (c) {
      case '(':
      case ')':
      case ',':
      case '~': {
        ++i, ++pos;
        TokenType type = c == '('   ? TokenType::kLeftParen
                         : c == ')' ? TokenType::kRightParen
                         : c == ',' ? TokenType::kComma
                                    : TokenType::kBitNot;
        emit(type, start, start_pos);
        continue;
      }
      case '!':
        ++i, ++pos;
        if (!next_is('=')) return util::Errorf(kInvalidOperation, "!");
        ++i, ++pos;
        emit(TokenType::kNotEqual, start, start_pos);
        continue;
      case '-':
        // The look at the next character keeps "-=" whole even where an operand could start.
        if (StartsOperand(tokens) && !(i + 1 < text.size() && text[i + 1] == '=')) {
          ++i, ++pos;
          emit(TokenType::kUnaryMinus, start, start_pos);
          continue;
        }
        [[fallthrough]];
      case '+':
      case '/':
      case '%':
      case '&':
      case '|':
      case '^':
      case '=':
      case '*':
      case '<':
      case '>': {
        ++i, ++pos;
        // "**", "<<" and ">>"; then any of them may take a "=".
        const bool doubled = (c == '*' || c == '<' || c == '>') && next_is(c);
        if (doubled) ++i, ++pos;
        const bool assign = next_is('=');
        if (assign) ++i, ++pos;
        emit(OperatorType(c, doubled, assign), start, start_pos);
        continue;
      }
      default:
        // An invalid byte shows as U+FFFD here, since the decoded character is printed, not the
        // source byte. Tokens already appended stay in `tokens`.
        return util::Errorf(kInvalidToken, Encode(d.c));
    }
  }
  tokens.push_back(Token{TokenType::kEOF, "", pos});
  return util::Ok();
}

util::Result<std::vector<Token>> Lex(std::string_view text) {
  std::vector<Token> tokens;
  if (auto status = LexInto(text, tokens); !status) return status.error();
  return tokens;
}

}  // namespace computed::expr::formula
