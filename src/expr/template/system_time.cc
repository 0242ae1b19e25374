// Evaluating the current-time expression: "{{#$time}}", "{{#$time.date}}".

#include <ctime>

#include "expr/template/expression.h"
#include "util/format.h"

namespace computed::expr::tmpl {
namespace {

std::string FormatLocal(std::chrono::system_clock::time_point now, const char* format) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  size_t length = std::strftime(text, sizeof text, format, &local);
  return std::string(text, length);
}

}  // namespace

util::Result<json::Value> systemTimeExpr::Call(Context& ctx) const {
  auto now = ctx.Now ? ctx.Now() : std::chrono::system_clock::now();
  if (variablePath == ".date") return json::Value(FormatLocal(now, "%Y-%m-%d"));
  std::string date_time = FormatLocal(now, "%Y-%m-%d %H:%M:%S");
  if (variablePath.empty()) return json::Value(std::move(date_time));
  // Any other path is a key of a one-entry object holding the date and time
  // under that path: only a path without "." finds it.
  if (variablePath.find('.') == std::string::npos) return json::Value(std::move(date_time));
  return util::Errorf("变量[%s]不存在", variablePath);
}

}  // namespace computed::expr::tmpl
