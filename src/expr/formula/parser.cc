/*
 * Evaluates a statement while scanning its tokens once, with a stack of operands and a stack of
 * pending operators, calls and parentheses; no syntax tree is built. An incoming operator, comma,
 * closing parenthesis or the end of input makes pending entries run, each taking its operands from
 * the output stack and pushing its result back. Operand tokens are looked up only when something
 * consumes them, so an assignment target may be undefined. Both stacks point into the token list,
 * which must not change while a statement runs.
 */
#include "expr/formula/parser.h"

#include "expr/formula/functions.h"
#include "expr/formula/lexer.h"
#include "expr/formula/literal.h"
#include "expr/formula/messages.h"
#include "expr/formula/operators.h"
#include "util/format.h"

namespace computed::expr::formula {

Parser::Parser(Options options) : options_(options) {
  // Room for a typical formula, so that its statements need no regrowth.
  tokens_.reserve(16);
  output_.reserve(8);
  operators_.reserve(8);
  arg_counts_.reserve(4);
}

util::Result<Rational> Parser::Run(std::string_view text) {
  // Cleared at the start rather than the end, because an error returns from the middle and leaves
  // entries behind. The variables are deliberately not among what is reset.
  output_.clear();
  operators_.clear();
  arg_counts_.clear();
  position_ = 0;
  budget_ = Budget(options_.max_work);
  if (text.size() > options_.max_length) return util::Errorf(kTooLong, options_.max_length);
  if (auto lexed = LexInto(text, tokens_); !lexed) return lexed.error();
  return parse();
}

util::Result<Rational> Parser::parse() {
  for (; !tokens_[position_].Is(TokenType::kEOF); ++position_) {
    const Token& token = tokens_[position_];
    // The list ends with the end-of-input token, so the next ones exist.
    if (token.IsLiteral() && tokens_[position_ + 1].Is(TokenType::kLeftParen)) {
      // A call: the name, then its "(" taken along with it.
      operators_.push_back({&token, Kind::kFunction});
      operators_.push_back({&tokens_[position_ + 1], Kind::kCallParen});
      // Arguments are counted by commas: a call starts at 1, or at 0 when ")" follows at once, and
      // "max(1, 2)" reaches 2 at its comma. Looking two tokens ahead stays in range because the
      // next token is "(", not the end.
      arg_counts_.push_back(tokens_[position_ + 2].Is(TokenType::kRightParen) ? 0 : 1);
      ++position_;
    } else if (token.IsLiteral()) {
      output_.push_back({&token, nullptr});
    } else if (token.Is(TokenType::kLeftParen)) {
      operators_.push_back({&token, Kind::kParen});
    } else if (token.Is(TokenType::kComma)) {
      // Finishes the argument before the comma but keeps the "(" for those that follow. Inner
      // calls run here and drop their own counts, so in "max(abs(-3), 1)" the count on top is
      // max's again when it is raised.
      auto found = Unwind(false);
      if (!found) return found.error();
      // Only the parentheses of a call take arguments: "(1, 2)" has none.
      if (!*found || operators_.back().kind != Kind::kCallParen) return util::Errorf(kMisplacedComma);
      ++arg_counts_.back();
    } else if (token.Is(TokenType::kRightParen)) {
      // Pops the "(" but not the function name below it; the call runs when the next operator,
      // comma, ")" or the end of input reaches it.
      auto found = Unwind(true);
      if (!found) return found.error();
      if (!*found) return util::Errorf(kUnmatchedParentheses);
    } else if (auto handled = handleOperator(token); !handled) {
      return handled.error();
    }
  }

  while (!operators_.empty()) {
    Pending pending = operators_.back();
    operators_.pop_back();
    if (pending.kind == Kind::kParen || pending.kind == Kind::kCallParen) return util::Errorf(kUnmatchedParentheses);
    if (auto evaluated = evaluate(pending); !evaluated) return evaluated.error();
  }
  if (output_.empty()) return RatFalse();  // the empty statement is 0
  // Operands that no operator joined: "1 2" reports the 2 as written, while "(1) (1 + 1)" reports
  // the computed value in fraction form, 2/1.
  if (output_.size() > 1) {
    const Operand& last = output_.back();
    return util::Errorf(kUnexpected, last.token != nullptr ? last.token->Value : FractionString(*last.value));
  }
  return lookup(output_.front());
}

util::Result<bool> Parser::Unwind(bool pop_paren) {
  while (!operators_.empty()) {
    Pending pending = operators_.back();
    if (pending.kind == Kind::kParen || pending.kind == Kind::kCallParen) {
      if (pop_paren) operators_.pop_back();
      return true;
    }
    operators_.pop_back();
    if (auto evaluated = evaluate(pending); !evaluated) return evaluated.error();
  }
  return false;
}

// Runs pending calls, and operators that bind tighter, before pushing the new one; on equal
// precedence only a left-grouping operator makes the earlier one run. "8 - 3 - 2" therefore
// computes 8 - 3 first. Unary operators take the same path, so in "--3" the second minus makes the
// first run while there is no operand yet, which is an error.
util::Status Parser::handleOperator(const Token& token) {
  const Operator& incoming = OperatorOf(token.Type);
  while (!operators_.empty()) {
    Pending top = operators_.back();
    if (top.kind == Kind::kOperator) {
      const int top_prec = OperatorOf(top.token->Type).prec;
      const bool yields = incoming.assoc == Assoc::kLeft ? top_prec >= incoming.prec : top_prec > incoming.prec;
      if (!yields) break;
    } else if (top.kind != Kind::kFunction) {
      break;  // a "("
    }
    operators_.pop_back();
    if (auto evaluated = evaluate(top); !evaluated) return evaluated.error();
  }
  operators_.push_back({&token, Kind::kOperator});
  return util::Ok();
}

util::Status Parser::evaluate(const Pending& pending) {
  return pending.kind == Kind::kFunction ? evaluateFunc(*pending.token) : evaluateOp(*pending.token);
}

util::Status Parser::evaluateOp(const Token& token) {
  // The right operand is popped and read first.
  if (output_.empty()) return util::Errorf(kUnexpected, token.Value);
  // Since the right side is read first, "a + b" with both undefined names b in its error.
  auto y = lookup(output_.back());
  output_.pop_back();
  if (!y) return y.error();

  Operand left;
  Rational x;
  if (!OperatorOf(token.Type).unary) {
    if (output_.empty()) return util::Errorf(kUnexpected, token.Value);
    left = std::move(output_.back());
    output_.pop_back();
    // "=" doesn't read its target, which may not exist yet; "+=" and the like do, and fail on an
    // undefined variable.
    if (!token.Is(TokenType::kAssign)) {
      auto read = lookup(left);
      if (!read) return read.error();
      x = std::move(*read);
    }
  }

  auto result = ApplyOperator(token, x, *y, options_, budget_);
  if (!result) return result.error();
  if (token.IsAssignment()) {
    // Tested after the operation, so an error from computing, such as a division by zero, is
    // reported in preference to a bad target. "(x) = 4" is accepted, because parentheses leave the
    // bare identifier on the stack.
    if (left.token == nullptr || !left.token->Is(TokenType::kIdentifier)) return util::Errorf(kAssignToLiteral);
    variables_.insert_or_assign(left.token->Value, *result);
  }
  output_.push_back({nullptr, std::move(*result)});
  return util::Ok();
}

util::Status Parser::evaluateFunc(const Token& token) {
  const Function* function = FindFunction(token.Value);
  if (function == nullptr) return util::Errorf(kUndefinedFunction, token.Value);
  const int count = arg_counts_.empty() ? 0 : arg_counts_.back();
  if (!arg_counts_.empty()) arg_counts_.pop_back();
  // Must hold before the arguments are popped, since count becomes the index into args, which has
  // kMaxArity slots.
  if (count != function->arity) return util::Errorf(kInvalidArgumentCount, token.Value, function->arity, count);

  Rational args[kMaxArity];
  // The last argument is on top of the stack, so filling from the end restores the written order.
  // "max(, 1)" counts two arguments but has one operand, and runs out here.
  for (int i = count - 1; i >= 0; --i) {
    if (output_.empty()) return util::Errorf(kMisplacedComma);
    auto arg = lookup(output_.back());
    output_.pop_back();
    if (!arg) return arg.error();
    args[i] = std::move(*arg);
  }
  auto result = CallFunction(*function, token.Value, std::span<const Rational>(args, static_cast<size_t>(count)),
                             options_, budget_);
  if (!result) return result.error();
  output_.push_back({nullptr, std::move(*result)});
  return util::Ok();
}

util::Result<Rational> Parser::lookup(const Operand& operand) const {
  if (operand.token == nullptr) return operand.value;
  const Token& token = *operand.token;
  if (token.Is(TokenType::kIdentifier)) {
    // The parser's own variables come first, so assigning to pi hides the shared default without
    // changing it.
    if (auto own = variables_.find(token.Value); own != variables_.end()) return own->second;
    const Variables& defaults = defaultVariables();
    if (auto shared = defaults.find(token.Value); shared != defaults.end()) return shared->second;
    return util::Errorf(kUndefinedVariable, token.Value);
  }
  // A literal is converted only at this point, so a malformed one goes unreported until something
  // uses it.
  auto value = ReadLiteral(token, options_.max_bits);
  if (!value) return value.error();
  return MakeRational(std::move(*value));
}

}  // namespace computed::expr::formula
