#pragma once

#include <memory>
#include <utility>

#include "expr/jsonlogic/limits.h"
#include "json/value.h"
#include "util/result.h"

namespace computed::expr::jsonlogic {

// A rule made ready once for many evaluations: the operator of every rule
// named, the paths of written "var" names split, literal operands kept in
// place. Evaluating it gives exactly what Evaluate gives on its source rule:
// the same value, or the same error with the same reason, limits included.
//
// Compiling never fails; a rule that cannot be evaluated fails when it is.
// Two parts are left to the interpreter, within the same budget: the rule for
// the elements of filter, map, all, none and some (it is prepared against the
// data at every evaluation), and rules nested too deeply.
//
// Immutable once compiled: copies share one compiled form, and any number of
// threads may evaluate it at once.
class CompiledRule {
 public:
  // Compiles a rule object (copied: the compiled rule owns its source).
  static CompiledRule Compile(const json::Object& rule);
  // Compiles any rule; one that is not an object is its own result.
  static CompiledRule Compile(json::Value rule);

  util::Result<json::Value> Evaluate(const json::Value& data, const Limits& limits = {}) const;

 private:
  struct Program;
  explicit CompiledRule(std::shared_ptr<const Program> program) : program_(std::move(program)) {}

  std::shared_ptr<const Program> program_;
};

}  // namespace computed::expr::jsonlogic
