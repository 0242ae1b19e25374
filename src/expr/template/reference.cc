// Evaluating a reference to a variable: "{{path}}".

#include <string>
#include <vector>

#include "convert/formatx.h"
#include "expr/template/expression.h"
#include "expr/template/path.h"
#include "json/reader.h"
#include "json/writer.h"
#include "util/format.h"

namespace computed::expr::tmpl {
namespace {

constexpr std::string_view kIndirectMark = "#$";

// A missing value and an empty one both come back as "", so callers need a single emptiness check.
std::string TextAt(const json::Value& document, std::string_view path) {
  const json::Value* value = LookupPath(document, path);
  return value == nullptr ? std::string() : convert::InterfaceTypeToString(*value);
}

// Joins the half-open range [from, to): for "a", "#$b", "c" the range 0 to 2 gives "a.#$b".
std::string Join(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string joined;
  for (size_t i = from; i < to; ++i) {
    if (i > from) joined += '.';
    joined += parts[i];
  }
  return joined;
}

std::string EscapeQuotes(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

// Looks the path up in the variables document first; only a path that is missing there and
// contains "#$" goes on to the record source.
util::Result<json::Value> prevNodeVariableExpr::Call(Context& ctx) const {
  const json::Value* found = LookupPath(ctx.Document, trimContent);
  if (found == nullptr) {
    if (trimContent.find(kIndirectMark) == std::string::npos) {
      return util::Errorf("模版[%s]变量未找到", trimContent);
    }
    return findExtra(ctx);
  }
  // A list or object is returned as it is when the reference is the whole template, or when it
  // stands inside without quotes around it, so "{{l}}.length" in a script still sees a list. At
  // either end of the template it becomes JSON text.
  bool whole = start == 0 && end == originExpression.size();
  if (whole || !(found->is_array() || found->is_object())) return *found;
  bool at_edge = start == 0 || end == originExpression.size();
  // at_edge is tested first because it keeps start - 1 and end inside the string. In {"k":"{{o}}"}
  // the reference covers [6,11) with a quote at 5 and at 11, so an object {"a":1} is written as
  // {\"a\":1} to fit the surrounding string.
  bool quoted = !at_edge && originExpression[start - 1] == '"' && originExpression[end] == '"';
  if (!at_edge && !quoted) return *found;
  util::Result<std::string> text = json::Marshal(*found);
  if (!text) return text.error();
  return json::Value(quoted ? EscapeQuotes(*text) : std::move(*text));
}

// Reads a field of a record that the document only points to. For "a.#$b.c" the document supplies
// the record id at "a.#$b.id" and the table at "a.#$b._tableName"; the record is fetched, and "c"
// is looked up in it.
util::Result<json::Value> prevNodeVariableExpr::findExtra(Context& ctx) const {
  std::vector<std::string> segments;
  for (size_t from = 0;;) {
    size_t dot = trimContent.find('.', from);
    // Cuts at every dot and leaves backslashes in place, unlike SplitPath, so that Join restores
    // the original spelling and LookupPath can handle the escapes itself.
    segments.push_back(trimContent.substr(from, dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  size_t k = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].starts_with(kIndirectMark)) {
      k = i;
      break;
    }
  }
  // With the marked segment last, there is no field left to read from the record.
  if (k + 1 == segments.size()) return util::Errorf("变量[%s]配置格式不正确", trimContent);

  std::string project = TextAt(ctx.Document, "#project");
  if (project.empty()) return util::Errorf("项目id变量为空");
  std::string prefix = Join(segments, 0, k + 1);
  std::string id = TextAt(ctx.Document, prefix + ".id");
  if (id.empty()) return util::Errorf("项目[%s]变量[%s]ID变量为空", project, trimContent);
  std::string table = TextAt(ctx.Document, prefix + "._tableName");
  if (table.empty()) return util::Errorf("项目[%s]变量[%s]表名变量为空", project, trimContent);

  if (ctx.Records == nullptr) return util::Errorf("项目[%s]变量[%s]变量不存在", project, trimContent);
  // A placeholder that each branch below overwrites before it is read.
  util::Result<json::Value> record = util::Error("");
  if (table == "table") {
    record = ctx.Records->Model(ctx.Ctx, project, id);
    if (!record) return util::Wrapf(record.error(), "查询工作表错误: %v", record.error());
  } else if (table == "department") {
    record = ctx.Records->Department(ctx.Ctx, project, id);
    if (!record) return util::Wrapf(record.error(), "查询部门错误: %v", record.error());
  } else if (table == "user") {
    record = ctx.Records->User(ctx.Ctx, project, id);
    if (!record) return util::Wrapf(record.error(), "查询用户错误: %v", record.error());
  } else {
    // Any other table name is taken as a model id, and the record as a device of that model.
    record = ctx.Records->Device(ctx.Ctx, project, table, id);
    if (!record) {
      return util::Wrapf(record.error(), "查询项目[%s] 表[%s] id[%s]错误: %s", project, table, id, record.error());
    }
  }
  // Through its JSON text, so that the record reads like the variables document.
  util::Result<std::string> text = json::Marshal(*record);
  if (!text) {
    return util::Wrapf(text.error(), "项目[%s]变量[%s]查询数据转字节错误,%s", project, trimContent, text.error());
  }
  util::Result<json::Value> parsed = json::Parse(*text);
  if (!parsed) {
    return util::Wrapf(parsed.error(), "项目[%s]变量[%s]查询数据转字节错误,%s", project, trimContent, parsed.error());
  }
  const json::Value* value = LookupPath(*parsed, Join(segments, k + 1, segments.size()));
  if (value == nullptr) return util::Errorf("项目[%s]变量[%s]变量不存在", project, trimContent);
  return *value;
}

}  // namespace computed::expr::tmpl
