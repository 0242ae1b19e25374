#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "expr/formula/budget.h"
#include "expr/formula/defaults.h"
#include "expr/formula/options.h"
#include "expr/formula/rational.h"
#include "expr/formula/token.h"
#include "util/result.h"

namespace computed::expr::formula {

// Evaluates formula statements with exact rational arithmetic, one at a time.
// Variables set by assignments persist across the statements run on the same
// parser; everything else is reset for each statement. A parser belongs to
// one task at a time; any number of parsers may run at once.
//
//   Parser parser;
//   (void)parser.Run("a = 1.5");
//   auto sum = parser.Run("a + 2");  // 7/2
class Parser {
 public:
  explicit Parser(Options options = {});

  // Lexes and evaluates one statement, within the work budget and length of
  // the options. An error ends the statement; the assignments made before it
  // stay.
  util::Result<Rational> Run(std::string_view text);

 private:
  // An entry of the output stack: an operand token not yet looked up, or a
  // computed value.
  struct Operand {
    const Token* token = nullptr;
    Rational value;
  };
  enum class Kind : uint8_t { kOperator, kFunction, kParen, kCallParen };
  // An entry of the operator stack: an operator, a function name, or a "("
  // (of a call, or of grouping).
  struct Pending {
    const Token* token;
    Kind kind;
  };

  util::Result<Rational> parse();
  util::Status handleOperator(const Token& token);
  util::Status evaluate(const Pending& pending);
  util::Status evaluateOp(const Token& token);
  util::Status evaluateFunc(const Token& token);
  util::Result<Rational> lookup(const Operand& operand) const;
  // The entries of the operator stack are popped and evaluated up to the
  // nearest "(", which is popped too when `pop_paren`; false when none.
  util::Result<bool> Unwind(bool pop_paren);

  Options options_;
  Budget budget_{0};  // of the statement running
  // The parser's own variables; the shared defaults sit underneath, so a new
  // parser behaves as if it held a copy of them without making one.
  Variables variables_;
  std::vector<Token> tokens_;
  size_t position_ = 0;
  std::vector<Operand> output_;
  std::vector<Pending> operators_;
  std::vector<int> arg_counts_;
};

}  // namespace computed::expr::formula
