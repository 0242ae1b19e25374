/*
 * Keeps a template context's variables text and its parsed document in step, replacing both
 * together.
 */
#include "expr/template/context.h"

#include "json/reader.h"

namespace computed::expr::tmpl {

void Context::SetVariables(std::string variables) {
  Variables = std::move(variables);
  util::Result<json::Value> parsed = json::Parse(Variables);
  Document = parsed ? std::move(*parsed) : json::Value();
}

}  // namespace computed::expr::tmpl
