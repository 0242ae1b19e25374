#pragma once

// Parsing a template into its expression tree.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "expr/template/expression.h"
#include "expr/template/visitor.h"
#include "util/result.h"

namespace computed::expr::tmpl {

// An opener found in the template, and once matched, its closer.
struct element {
  size_t start = 0;
  size_t next = 0;          // offset after the opener
  std::ptrdiff_t end = -1;  // offset after the closer; -1 until found
  const Visitor* visitor = nullptr;
  ExpressionList children;
};

// The earliest opener at or after `from`; at one offset the longest opener
// wins, and two of equal length are a conflict. No opener: nullopt.
util::Result<std::optional<element>> walkNext(std::string_view tmpl, size_t from,
                                              const std::vector<const Visitor*>& visitors);

// The top-level expressions of `tmpl`, with nested ones under them; the text
// between them is not included.
util::Result<ExpressionList> walk(std::string_view tmpl, const std::vector<const Visitor*>& visitors);

// The whole template: its expressions with the text between them as text
// pieces.
util::Result<std::shared_ptr<const executableExpr>> Parse(std::string_view tmpl);
util::Result<std::shared_ptr<const executableExpr>> Parse(std::string_view tmpl,
                                                          const std::vector<const Visitor*>& visitors);

}  // namespace computed::expr::tmpl
