#pragma once

#include <string>
#include <vector>

#include "expr/template/expression.h"

namespace computed::expr::tmpl {

// The variable paths that `expressions` reference, depth first in order,
// duplicates kept.
std::vector<std::string> FindVariableName(const ExpressionList& expressions);

}  // namespace computed::expr::tmpl
