#include "expr/script/script.h"

#include "util/format.h"

namespace computed::expr::script {

// Placeholder until the evaluator lands.
util::Result<json::Value> Run(std::string_view, const std::vector<json::Value>&) {
  return util::Errorf("script evaluator not ready");
}

util::Result<json::Value> RunByIdAndScript(std::string_view, std::string_view,
                                           const std::vector<json::Value>&) {
  return util::Errorf("script evaluator not ready");
}

void SetTimeLimit(std::chrono::milliseconds) {}

}  // namespace computed::expr::script
