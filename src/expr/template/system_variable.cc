/*
 * Evaluates a system-variable expression by taking the project id from the variables document and
 * asking the record source for the variable's record.
 */
#include "expr/template/system_variable.h"

#include "convert/formatx.h"
#include "expr/template/expression.h"
#include "expr/template/path.h"
#include "log/logger.h"
#include "util/format.h"

namespace computed::expr::tmpl {

// A null source gives an error here, so callers may pass the pointer from their context unchecked.
util::Result<SystemVariable> Get(const util::Context& ctx, RecordSource* records, std::string_view project,
                                 std::string_view id) {
  if (records == nullptr) return util::Errorf("no record source for system variable %s", id);
  return records->GetSystemVariable(ctx, project, id);
}

util::Result<json::Value> systemVariableExpr::Call(Context& ctx) const {
  const json::Value* project_value = LookupPath(ctx.Document, "#project");
  std::string project = project_value == nullptr ? std::string() : convert::InterfaceTypeToString(*project_value);
  // A missing "#project" and an empty one end the same way, before any record is requested.
  if (project.empty()) return util::Errorf("项目id变量为空");
  log::WithContext(ctx.Ctx).Debugf("查询项目 %s 系统变量: %s", project, variablePath);
  util::Result<SystemVariable> record = Get(ctx.Ctx, ctx.Records, project, variablePath);
  if (!record) {
    return util::Wrapf(record.error(), "项目[%s]变量[%s]查询系统变量错误,%s", project, variablePath, record.error());
  }
  // Only the value leaves the record; its name, type and other fields are dropped.
  return record->Value;
}

}  // namespace computed::expr::tmpl
