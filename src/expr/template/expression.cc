/*
 * Evaluates a whole template by calling its pieces in order, and supplies the empty child list for
 * expressions without children.
 */
#include "expr/template/expression.h"

#include "util/format.h"

namespace computed::expr::tmpl {

const ExpressionList& Expression::Children() const {
  // Static, so the returned reference stays valid.
  static const ExpressionList kNone;
  return kNone;
}

util::Result<json::Value> executableExpr::Call(Context& ctx) const {
  if (expressions.empty()) return json::Value("");
  // Returned without formatting, which keeps a number or object from becoming text.
  if (expressions.size() == 1) return expressions.front()->Call(ctx);
  std::string text;
  for (const ExpressionPtr& piece : expressions) {
    util::Result<json::Value> value = piece->Call(ctx);
    if (!value) return value.error();
    json::AppendFormatted(text, *value, util::Verb::kValue);
  }
  return json::Value(std::move(text));
}

}  // namespace computed::expr::tmpl
