#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "expr/template/record_source.h"
#include "json/value.h"
#include "util/context.h"

namespace computed::expr::tmpl {

// What the expressions of a template are evaluated against.
struct Context {
  util::Context Ctx = util::Context::Background();
  // Where indirect references, system variables and department helpers read
  // records; none makes those lookups fail.
  RecordSource* Records = nullptr;
  // The variables document as JSON text, and its parsed form (null when the
  // text is not JSON, so that every lookup misses).
  std::string Variables;
  json::Value Document;
  // The project whose tag is evaluated: scripts run in interpreters of
  // their project only, so no tenant's `_state` reaches another.
  std::string Project;
  // The wall clock of the current-time expression; system_clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now;

  // Stores `variables` and its parsed form.
  void SetVariables(std::string variables);
};

}  // namespace computed::expr::tmpl
