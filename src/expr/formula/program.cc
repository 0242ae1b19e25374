/*
 * Turns a statement's tokens into a flat list of postfix steps once, then replays those steps on a
 * small stack machine against one set of variable values. Compilation gives each variable a slot
 * number, which indexes the names, the defaults and the values in a Bindings alike. Operands go on
 * the stack unread and are looked up only when an operator, a call or the end of the run consumes
 * them, so errors surface in evaluation order. A run changes only the Bindings, whose slots keep
 * assigned values until they are cleared or overwritten.
 */
#include "expr/formula/program.h"

#include <atomic>

#include "expr/formula/defaults.h"
#include "expr/formula/lexer.h"
#include "expr/formula/literal.h"
#include "expr/formula/messages.h"
#include "expr/formula/operators.h"
#include "util/format.h"

namespace computed::expr::formula {

// Both vectors get their size here, and later code indexes them by slot unchecked, so a Bindings
// must be used with the Program it was built from.
Bindings::Bindings(const Program& program) : values_(program.names_.size()), made_(program.names_.size()) {
  stack_.reserve(8);
}

void Bindings::Clear() {
  // made_ keeps its pointers: once a slot lets go here, writable() can find itself the sole holder
  // and reuse the number.
  for (Rational& value : values_) value.reset();
}

std::shared_ptr<mpq_class> Bindings::writable(int slot) {
  std::shared_ptr<mpq_class>& made = made_[slot];
  // A count of 1 means only made_ holds the number. While the slot or a returned result still
  // shares it, the count is higher and writing in place would change that value too.
  if (made && made.use_count() == 1) {
    // Whoever held it last let go: see its last reads before writing.
    std::atomic_thread_fence(std::memory_order_acquire);
    return made;
  }
  made = std::make_shared<mpq_class>();
  return made;
}

util::Result<Program> Program::Compile(std::string_view statement, Options options) {
  Program program;
  program.options_ = options;
  if (statement.size() > options.max_length) return util::Errorf(kTooLong, options.max_length);
  if (auto lexed = LexInto(statement, program.tokens_); !lexed) return lexed.error();
  // These two come before compile() adds any name, so true is slot 0 and false slot 1, as the
  // constants in the binding code require.
  program.slotFor("true");
  program.slotFor("false");
  // The error is kept, not returned: Run replays the steps recorded before it first, and one of
  // them may fail earlier.
  if (auto compiled = program.compile(); !compiled) program.failure_ = compiled.error();
  return program;
}

bool Program::IsPlainName(std::string_view name) {
  auto tokens = Lex(name);
  // Two tokens are the identifier and the end of input.
  return tokens && tokens->size() == 2 && (*tokens)[0].Is(TokenType::kIdentifier);
}

int Program::Slot(std::string_view name) const {
  for (size_t slot = 0; slot < names_.size(); ++slot) {
    if (names_[slot] == name) return static_cast<int>(slot);
  }
  return -1;
}

int Program::slotFor(std::string_view name) {
  if (int slot = Slot(name); slot >= 0) return slot;
  names_.emplace_back(name);
  const Variables& defaults = defaultVariables();
  auto shared = defaults.find(name);
  // names_ and defaults_ grow together to stay parallel. The pointer leads into the shared map, so
  // that entry must outlive the program.
  defaults_.push_back(shared == defaults.end() ? nullptr : &shared->second);
  return static_cast<int>(names_.size() - 1);
}

void Program::pushOperand(const Token& token) {
  if (token.Is(TokenType::kIdentifier)) {
    steps_.push_back({Step::Op::kPushSlot, slotFor(token.Value)});
    return;
  }
  // A literal that can't be read still gets its step; the stored error appears only if a run looks
  // the literal up.
  auto value = ReadLiteral(token, options_.max_bits);
  literals_.push_back({token.Value, value ? util::Result<Rational>(MakeRational(std::move(*value)))
                                          : util::Result<Rational>(value.error())});
  steps_.push_back({Step::Op::kPushLiteral, static_cast<int>(literals_.size() - 1)});
}

// The parser's shunting-yard over the tokens, recording operands and
// evaluations as steps instead of performing them. What it does depends on
// the tokens alone, so the steps replay it exactly; an error found here is
// the one the parser meets after them.
util::Status Program::compile() {
  enum class Kind : uint8_t { kOperator, kFunction, kParen, kCallParen };
  struct Pending {
    int token;
    Kind kind;
  };
  // For "a + b * 2", "+" waits here while "*" arrives and binds tighter, so the steps are a, b, 2,
  // "*", "+". arg_counts holds one count per call not yet evaluated, innermost last.
  std::vector<Pending> operators;
  std::vector<int> arg_counts;

  auto evaluate = [&](const Pending& pending) -> util::Status {
    if (pending.kind != Kind::kFunction) {
      steps_.push_back({Step::Op::kApplyOperator, pending.token});
      return util::Ok();
    }
    const Token& name = tokens_[pending.token];
    const Function* function = FindFunction(name.Value);
    if (function == nullptr) return util::Errorf(kUndefinedFunction, name.Value);
    const int count = arg_counts.empty() ? 0 : arg_counts.back();
    if (!arg_counts.empty()) arg_counts.pop_back();
    // callFunction pops as many operands as the arity says, relying on this check.
    if (count != function->arity) return util::Errorf(kInvalidArgumentCount, name.Value, function->arity, count);
    calls_.push_back({function, pending.token});
    steps_.push_back({Step::Op::kCallFunction, static_cast<int>(calls_.size() - 1)});
    return util::Ok();
  };
  // Evaluates up to the nearest "(", which is popped too when `pop_paren`;
  // false when there is none.
  auto unwind = [&](bool pop_paren) -> util::Result<bool> {
    while (!operators.empty()) {
      Pending pending = operators.back();
      if (pending.kind == Kind::kParen || pending.kind == Kind::kCallParen) {
        if (pop_paren) operators.pop_back();
        return true;
      }
      operators.pop_back();
      if (auto evaluated = evaluate(pending); !evaluated) return evaluated.error();
    }
    return false;
  };
  auto handle_operator = [&](int position) -> util::Status {
    const Operator& incoming = OperatorOf(tokens_[position].Type);
    while (!operators.empty()) {
      Pending top = operators.back();
      if (top.kind == Kind::kOperator) {
        const int top_prec = OperatorOf(tokens_[top.token].Type).prec;
        // On equal precedence a left-associative operator lets the waiting one go first, so "a - b
        // - c" subtracts b before c; a right-associative one leaves it waiting.
        const bool yields = incoming.assoc == Assoc::kLeft ? top_prec >= incoming.prec : top_prec > incoming.prec;
        if (!yields) break;
      } else if (top.kind != Kind::kFunction) {
        break;  // a "("
      }
      operators.pop_back();
      if (auto evaluated = evaluate(top); !evaluated) return evaluated.error();
    }
    operators.push_back({position, Kind::kOperator});
    return util::Ok();
  };

  for (int position = 0; !tokens_[position].Is(TokenType::kEOF); ++position) {
    const Token& token = tokens_[position];
    // The list ends with the end-of-input token, so the next ones exist.
    if (token.IsLiteral() && tokens_[position + 1].Is(TokenType::kLeftParen)) {
      // The name lies beneath its parenthesis, so it reaches the top only after ")" has removed
      // that, when all arguments are recorded.
      operators.push_back({position, Kind::kFunction});
      operators.push_back({position + 1, Kind::kCallParen});
      // Each comma adds one, so "f(1, 2)" starts at 1 and ends at 2, while "f()" stays at 0.
      arg_counts.push_back(tokens_[position + 2].Is(TokenType::kRightParen) ? 0 : 1);
      ++position;
    } else if (token.IsLiteral()) {
      pushOperand(token);
    } else if (token.Is(TokenType::kLeftParen)) {
      operators.push_back({position, Kind::kParen});
    } else if (token.Is(TokenType::kComma)) {
      // This must precede the increment below: in "f(g(1), 2)" it evaluates g and drops g's count,
      // leaving f's count last. The parenthesis stays for further arguments.
      auto found = unwind(false);
      if (!found) return found.error();
      if (!*found || operators.back().kind != Kind::kCallParen) return util::Errorf(kMisplacedComma);
      ++arg_counts.back();
    } else if (token.Is(TokenType::kRightParen)) {
      auto found = unwind(true);
      if (!found) return found.error();
      if (!*found) return util::Errorf(kUnmatchedParentheses);
    } else if (auto handled = handle_operator(position); !handled) {
      return handled.error();
    }
  }
  while (!operators.empty()) {
    Pending pending = operators.back();
    operators.pop_back();
    if (pending.kind == Kind::kParen || pending.kind == Kind::kCallParen) return util::Errorf(kUnmatchedParentheses);
    if (auto evaluated = evaluate(pending); !evaluated) return evaluated.error();
  }
  return util::Ok();
}

util::Result<Rational> Program::Run(Bindings& bindings) const {
  std::vector<Entry>& stack = bindings.stack_;
  // A run that failed may have left entries behind.
  stack.clear();
  Budget budget(options_.max_work);
  for (const Step& step : steps_) {
    switch (step.op) {
      case Step::Op::kPushLiteral:
        stack.push_back({Entry::Source::kLiteral, step.index, nullptr});
        break;
      case Step::Op::kPushSlot:
        stack.push_back({Entry::Source::kSlot, step.index, nullptr});
        break;
      case Step::Op::kApplyOperator:
        if (auto applied = applyOperator(bindings, tokens_[step.index], budget); !applied) return applied.error();
        break;
      case Step::Op::kCallFunction:
        if (auto called = callFunction(bindings, calls_[step.index], budget); !called) return called.error();
        break;
    }
  }
  if (failure_) return *failure_;
  if (stack.empty()) return RatFalse();  // the empty statement is 0
  // "1 2" leaves two operands, and the error names the last, "2".
  if (stack.size() > 1) return util::Errorf(kUnexpected, textOf(stack.back()));
  auto value = lookup(bindings, stack.front());
  if (!value) return value.error();
  return **value;
}

// The result may point into `entry` or into the bindings, so it is good only while the entry lives
// and the slot is not reassigned.
util::Result<const Rational*> Program::lookup(const Bindings& bindings, const Entry& entry) const {
  switch (entry.source) {
    case Entry::Source::kValue:
      return &entry.value;
    case Entry::Source::kLiteral: {
      const util::Result<Rational>& literal = literals_[entry.index].value;
      if (!literal) return literal.error();
      return &*literal;
    }
    case Entry::Source::kSlot:
      break;
  }
  // Slots are read at use: in "a + (a = 2)" the left a is read after the assignment, giving 4.
  if (const Rational& own = bindings.values_[entry.index]) return &own;
  if (const Rational* shared = defaults_[entry.index]) return shared;
  return util::Errorf(kUndefinedVariable, names_[entry.index]);
}

std::string Program::textOf(const Entry& entry) const {
  switch (entry.source) {
    case Entry::Source::kLiteral:
      return literals_[entry.index].text;
    case Entry::Source::kSlot:
      return names_[entry.index];
    case Entry::Source::kValue:
      break;
  }
  return FractionString(*entry.value);
}

util::Status Program::applyOperator(Bindings& bindings, const Token& token, Budget& budget) const {
  static const Rational kNone;
  std::vector<Entry>& stack = bindings.stack_;
  // The right operand is popped and read first.
  if (stack.empty()) return util::Errorf(kUnexpected, token.Value);
  // Moved to a local because `y` may point into it after the pop.
  const Entry right = std::move(stack.back());
  stack.pop_back();
  auto y = lookup(bindings, right);
  if (!y) return y.error();

  Entry left{Entry::Source::kValue, 0, nullptr};
  const Rational* x = &kNone;
  if (!OperatorOf(token.Type).unary) {
    if (stack.empty()) return util::Errorf(kUnexpected, token.Value);
    left = std::move(stack.back());
    stack.pop_back();
    // Plain "=" doesn't read its target, which may therefore be undefined; other operators with a
    // left operand do.
    if (!token.Is(TokenType::kAssign)) {
      auto read = lookup(bindings, left);
      if (!read) return read.error();
      x = *read;
    }
  }

  auto result = ApplyOperator(token, *x, **y, options_, budget);
  if (!result) return result.error();
  if (token.IsAssignment()) {
    // Checked after the operator has run, so its own error comes first. The result of an
    // assignment is a value, not a slot, so "(a = 1) = 2" ends here.
    if (left.source != Entry::Source::kSlot) return util::Errorf(kAssignToLiteral);
    bindings.values_[left.index] = *result;
  }
  stack.push_back({Entry::Source::kValue, 0, std::move(*result)});
  return util::Ok();
}

util::Status Program::callFunction(Bindings& bindings, const Call& call, Budget& budget) const {
  std::vector<Entry>& stack = bindings.stack_;
  const int count = call.function->arity;
  Rational args[kMaxArity];
  // The last argument is on top, so filling backwards restores source order; of two undefined
  // arguments, the later one is reported.
  for (int i = count - 1; i >= 0; --i) {
    // Counts come from commas, not operands: "f(,)" counts 2, passes the check for a two-argument
    // function and runs out of operands here.
    if (stack.empty()) return util::Errorf(kMisplacedComma);
    const Entry arg = std::move(stack.back());
    stack.pop_back();
    auto value = lookup(bindings, arg);
    if (!value) return value.error();
    args[i] = **value;
  }
  auto result = CallFunction(*call.function, tokens_[call.token].Value,
                             std::span<const Rational>(args, static_cast<size_t>(count)), options_, budget);
  if (!result) return result.error();
  stack.push_back({Entry::Source::kValue, 0, std::move(*result)});
  return util::Ok();
}

}  // namespace computed::expr::formula
