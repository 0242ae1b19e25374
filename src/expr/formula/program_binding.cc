// Binding values to a Program's slots as the pipeline's "<name> = <text>"
// statements would; the rules are in program.h.

#include <charconv>
#include <cmath>

#include "expr/formula/lexer.h"
#include "expr/formula/literal.h"
#include "expr/formula/operators.h"
#include "expr/formula/program.h"
#include "json/value.h"

namespace computed::expr::formula {

namespace {

// Compile gives true and false the first slots.
constexpr int kTrueSlot = 0;
constexpr int kFalseSlot = 1;

// The length of the decimal text of an integer.
template <class Integer>
size_t DigitsOf(Integer value) {
  char buffer[24];
  return static_cast<size_t>(std::to_chars(buffer, buffer + sizeof(buffer), value).ptr - buffer);
}

}  // namespace

bool Program::fits(int slot, size_t text_size) const {
  return slot < 0 || names_[slot].size() + std::string_view(" = ").size() + text_size <= options_.max_length;
}

void Program::store(Bindings& bindings, int slot, Rational value, bool negated) const {
  // "=" fails on a value beyond the bound, as any operator does, and the
  // statement on a budget too small for its "=" (and "-").
  if (ExceedsBits(*value, options_.max_bits)) return;
  uint64_t work = OperatorWork(TokenType::kAssign, nullptr, *value, *value);
  if (negated) work += OperatorWork(TokenType::kUnaryMinus, nullptr, *value, *value);
  if (work > options_.max_work) return;
  bindings.values_[slot] = std::move(value);
}

template <class Make>
void Program::bindMade(Bindings& bindings, int slot, bool negated, Make make) const {
  if (slot < 0) return;
  std::shared_ptr<mpq_class> value = bindings.writable(slot);
  if (make(*value)) store(bindings, slot, std::move(value), negated);
}

void Program::bindVariable(Bindings& bindings, int slot, int source, bool negate) const {
  if (slot < 0) return;
  const Rational* value = bindings.values_[source] ? &bindings.values_[source] : defaults_[source];
  if (value == nullptr) return;  // an undefined variable fails the statement
  store(bindings, slot, negate ? MakeRational(-**value) : *value, negate);
}

void Program::bindDecimal(Bindings& bindings, int slot, std::string_view text) const {
  // "-" is a unary minus before the literal: the same size, negated.
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  bindMade(bindings, slot, negative, [&](mpq_class& value) {
    if (!ReadDecimal(text, options_.max_bits, value)) return false;  // a literal beyond the bound fails the statement
    if (negative) mpq_neg(value.get_mpq_t(), value.get_mpq_t());
    return true;
  });
}

void Program::BindRational(Bindings& bindings, int slot, Rational value) const {
  if (slot >= 0) bindings.values_[slot] = std::move(value);
}

// The decimal text of an integer reads as the integer itself, and its
// "-" keeps its size.
void Program::BindInteger(Bindings& bindings, int slot, int64_t value) const {
  static_assert(sizeof(long) == sizeof(int64_t));
  if (!fits(slot, DigitsOf(value))) return;
  bindMade(bindings, slot, value < 0, [value](mpq_class& r) {
    r = 1;  // the denominator
    mpz_set_si(r.get_num_mpz_t(), value);
    return true;
  });
}

void Program::BindUnsigned(Bindings& bindings, int slot, uint64_t value) const {
  static_assert(sizeof(unsigned long) == sizeof(uint64_t));
  if (!fits(slot, DigitsOf(value))) return;
  bindMade(bindings, slot, false, [value](mpq_class& r) {
    r = 1;  // the denominator
    mpz_set_ui(r.get_num_mpz_t(), value);
    return true;
  });
}

void Program::BindBool(Bindings& bindings, int slot, bool value) const {
  if (!fits(slot, value ? 4 : 5)) return;
  bindVariable(bindings, slot, value ? kTrueSlot : kFalseSlot, false);
}

bool Program::BindNumber(Bindings& bindings, int slot, double value) const {
  // The pipeline's text of a double: "NaN", "+Inf", "-Inf", or the shortest
  // plain notation that reads back as the same double.
  if (std::isnan(value)) return BindText(bindings, slot, "NaN");
  if (std::isinf(value)) return BindText(bindings, slot, value > 0 ? "+Inf" : "-Inf");
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  if (error != std::errc()) return false;
  if (!fits(slot, static_cast<size_t>(end - buffer))) return true;
  // Below 2^53 an integral double is written as its digits: any other
  // integer is at least a unit, so beyond half a unit in the last place, away.
  if (std::fabs(value) < 0x1p53 && std::trunc(value) == value) {
    // As BindInteger, but -0.0 is written "-0": a "-" before the 0.
    const int64_t integer = static_cast<int64_t>(value);
    bindMade(bindings, slot, std::signbit(value), [integer](mpq_class& r) {
      r = 1;  // the denominator
      mpz_set_si(r.get_num_mpz_t(), integer);
      return true;
    });
    return true;
  }
  bindDecimal(bindings, slot, std::string_view(buffer, end));
  return true;
}

bool Program::BindText(Bindings& bindings, int slot, std::string_view text) const {
  std::vector<Token> tokens;
  if (!LexInto(text, tokens)) return false;
  tokens.pop_back();  // the end of input
  if (tokens.empty()) return true;  // "<name> = " fails: nothing changes
  if (!fits(slot, text.size())) return true;
  const bool negate = tokens.front().Is(TokenType::kUnaryMinus);
  if (tokens.size() != (negate ? 2 : 1)) return false;
  const Token& operand = tokens.back();
  if (operand.Is(TokenType::kIdentifier)) {
    const int source = Slot(operand.Value);
    if (source < 0) return false;
    bindVariable(bindings, slot, source, negate);
    return true;
  }
  if (!operand.IsLiteral()) return false;
  if (slot < 0) return true;
  auto value = ReadLiteral(operand, options_.max_bits);
  if (!value) return true;  // a literal that does not read fails the statement
  if (negate) mpq_neg(value->get_mpq_t(), value->get_mpq_t());
  store(bindings, slot, MakeRational(std::move(*value)), negate);
  return true;
}

bool Program::Bind(Bindings& bindings, int slot, const json::Value& value) const {
  if (const auto* b = value.get_if<bool>()) {
    BindBool(bindings, slot, *b);
    return true;
  }
  if (const auto* i = value.get_if<int64_t>()) {
    BindInteger(bindings, slot, *i);
    return true;
  }
  if (const auto* u = value.get_if<uint64_t>()) {
    BindUnsigned(bindings, slot, *u);
    return true;
  }
  if (const auto* f = value.get_if<float>()) return BindNumber(bindings, slot, static_cast<double>(*f));
  if (const auto* d = value.get_if<double>()) return BindNumber(bindings, slot, *d);
  if (const auto* text = value.get_if<std::string>()) return BindText(bindings, slot, *text);
  return true;  // null, lists and maps bind the text "": nothing changes
}

}  // namespace computed::expr::formula
