/*
 * Gathers variable paths from an expression tree by recursion, visiting each expression before its
 * children.
 */
#include "expr/template/find_variable_name.h"

namespace computed::expr::tmpl {
namespace {

void Collect(const ExpressionList& expressions, std::vector<std::string>& names) {
  for (const ExpressionPtr& expression : expressions) {
    if (dynamic_cast<const prevNodeVariableExpr*>(expression.get()) != nullptr) {
      names.emplace_back(expression->Variable());
    }
    // References nested in a script are found through its children.
    Collect(expression->Children(), names);
  }
}

}  // namespace

std::vector<std::string> FindVariableName(const ExpressionList& expressions) {
  std::vector<std::string> names;
  Collect(expressions, names);
  return names;
}

}  // namespace computed::expr::tmpl
