#pragma once

#include <string_view>

#include "expr/template/record_source.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::expr::tmpl {

// The system variable `id` of `project`, from `records` (the service's source
// keeps them in its system-variable cache).
util::Result<SystemVariable> Get(const util::Context& ctx, RecordSource* records, std::string_view project,
                                 std::string_view id);

}  // namespace computed::expr::tmpl
