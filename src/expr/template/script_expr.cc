// Evaluating a script expression: "{# code #}".

#include <string>

#include "convert/formatx.h"
#include "expr/script/host/hosts.h"
#include "expr/template/expression.h"
#include "util/format.h"

namespace computed::expr::tmpl {
namespace {

// Stands for a nested value in the generated code, followed by the index of the child. Call also
// searches the result for it, so both uses must share this one constant.
constexpr std::string_view kPlaceholder = "v__variable$";
constexpr std::string_view kHandlerFormat = "function handler(param){with(param) {return %s }}";

// The value as the interpreter writes it as text (String(value)): lists
// joined by commas, objects as "[object Object]".
void AppendScriptText(std::string& out, const json::Value& value) {
  if (value.is_array()) {
    bool first = true;
    for (const json::Value& element : value.as_array()) {
      if (!first) out += ',';
      first = false;
      // Null elements add nothing but keep their comma: [1, null, 2] gives "1,,2". Only a null
      // outside a list is written as "null".
      if (!element.is_null()) AppendScriptText(out, element);
    }
  } else if (value.is_object()) {
    out += "[object Object]";
  } else if (value.is_null()) {
    out += "null";
  } else {
    out += convert::InterfaceTypeToString(value);
  }
}

}  // namespace

// Nested values are passed as parameters and not pasted into the code, so a string needs no
// quoting and a list stays a list. The index counts constants too: "{#{{a}}+{{b}}#}" uses the
// names ending in 0 and 2. The first child that fails ends the whole evaluation.
util::Result<std::pair<std::string, json::Object>> scriptExpr::generateScript(Context& ctx) const {
  std::string code;
  json::Object params;
  for (size_t i = 0; i < children.size(); ++i) {
    const Expression& child = *children[i];
    if (const auto* text = dynamic_cast<const constExpr*>(&child)) {
      code += text->content;
      continue;
    }
    util::Result<json::Value> value = child.Call(ctx);
    if (!value) return value.error();
    std::string name = std::string(kPlaceholder) + std::to_string(i);
    code += name;
    params[name] = std::move(*value);
  }
  return std::pair{util::Format(kHandlerFormat, code), std::move(params)};
}

util::Result<json::Value> scriptExpr::Call(Context& ctx) const {
  util::Result<std::pair<std::string, json::Object>> generated = generateScript(ctx);
  if (!generated) return generated.error();
  util::Result<json::Value> result =
      script::host::RunInProject(ctx.Project, generated->first, {json::Value(std::move(generated->second))});
  if (!result) return result.error();
  std::string text;
  AppendScriptText(text, *result);
  // A reference inside a string literal, as in '{{a}}', is never replaced: the script returns the
  // placeholder's name as text. Finding it in the result turns that into an error.
  if (text.find(kPlaceholder) != std::string::npos) return util::Errorf("脚本 %s 模版表达式错误", content);
  return result;
}

}  // namespace computed::expr::tmpl
