#pragma once

#include "expr/formula/budget.h"
#include "expr/formula/options.h"
#include "expr/formula/rational.h"
#include "expr/formula/token.h"
#include "util/result.h"

namespace computed::expr::formula {

enum class Assoc { kLeft, kRight };

// How an operator binds: higher precedence binds tighter.
struct Operator {
  int prec;
  Assoc assoc;
  bool unary;
};

// The entry of an operator token type (anything for which Token::IsOperator holds).
const Operator& OperatorOf(TokenType type);

// Computes `op` on the left operand x and the right operand y; x is null for
// the unary operators and for "=", whose left side is not read. The result
// is y itself for "=", one of the shared true and false values for a
// comparison, and a new value otherwise; the operands are never changed.
// Powers and shifts whose result would surely exceed options.max_bits fail
// before they are computed; the caller checks the size of the result.
util::Result<Rational> executeExpression(const Token& op, const Rational& x, const Rational& y, const Options& options);

// The units of the work budget that evaluating `op` spends on the operands
// x (null as for executeExpression) and y with this result.
uint64_t OperatorWork(TokenType op, const mpq_class* x, const mpq_class& y, const mpq_class& result);

// executeExpression, then the bound on the size of the result, then its work
// spent from `budget`: what evaluating an operator does.
util::Result<Rational> ApplyOperator(const Token& op, const Rational& x, const Rational& y, const Options& options,
                                     Budget& budget);

}  // namespace computed::expr::formula
