#pragma once

#include <string>

#include "expr/template/context.h"
#include "json/value.h"
#include "util/result.h"

namespace computed::expr::tmpl {

// Evaluates every text inside `value` as a template against the variables
// document `variables` (stored into `ctx` first): texts give their template's
// value, lists and maps are rebuilt from their converted members, other values
// stay. "@#$" becomes "$" in text results and in map keys. The first failing
// text fails the whole conversion.
util::Result<json::Value> ConvertVariable(Context& ctx, std::string variables, const json::Value& value);

}  // namespace computed::expr::tmpl
