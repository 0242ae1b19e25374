/*
 * Rebuilds a JSON value with its texts evaluated as templates. The entry point first stores the
 * variables in the context, because the recursive walk evaluates every text against that same
 * context. A failure at any depth passes straight up, and the partly built lists and maps are
 * dropped.
 */
#include "expr/template/convert_variable.h"

#include "expr/template/parser.h"
#include "util/format.h"

namespace computed::expr::tmpl {
namespace {

// Copies the text between marks and puts "$" for each mark, so "a@#$b" gives "a$b". The search
// resumes after the mark, so output is not scanned again. After the last mark, `mark - at` is huge
// and substr clamps it to the rest.
std::string ReplaceMarks(std::string_view text) {
  constexpr std::string_view kMark = "@#$";
  std::string replaced;
  replaced.reserve(text.size());
  for (size_t at = 0;;) {
    size_t mark = text.find(kMark, at);
    replaced += text.substr(at, mark - at);
    if (mark == std::string_view::npos) return replaced;
    replaced += '$';
    at = mark + kMark.size();
  }
}

util::Result<json::Value> Convert(Context& ctx, const json::Value& value) {
  if (const std::string* text = value.get_if<std::string>()) {
    auto parsed = Parse(*text);
    if (!parsed) return util::Wrapf(parsed.error(), "解析模版[%s]错误,%s", *text, parsed.error());
    util::Result<json::Value> result = (*parsed)->Call(ctx);
    if (!result) return util::Wrapf(result.error(), "处理模版[%s]变量错误,%s", *text, result.error());
    if (std::string* result_text = result->get_if<std::string>()) {
      return json::Value(ReplaceMarks(*result_text));
    }
    return result;
  }
  if (const json::Array* list = value.get_if<json::Array>()) {
    json::Array converted;
    converted.reserve(list->size());
    for (const json::Value& element : *list) {
      util::Result<json::Value> result = Convert(ctx, element);
      if (!result) return result;
      converted.push_back(std::move(*result));
    }
    return json::Value(std::move(converted));
  }
  if (const json::Object* map = value.get_if<json::Object>()) {
    json::Object converted;
    for (const auto& [key, member] : *map) {
      util::Result<json::Value> result = Convert(ctx, member);
      if (!result) return result;
      // Keys are not evaluated, and keys that become equal leave only the later member.
      converted[ReplaceMarks(key)] = std::move(*result);
    }
    return json::Value(std::move(converted));
  }
  return value;
}

}  // namespace

util::Result<json::Value> ConvertVariable(Context& ctx, std::string variables, const json::Value& value) {
  ctx.SetVariables(std::move(variables));
  return Convert(ctx, value);
}

}  // namespace computed::expr::tmpl
