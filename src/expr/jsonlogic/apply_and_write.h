#pragma once

#include <string>
#include <string_view>

#include "expr/jsonlogic/limits.h"
#include "json/value.h"
#include "util/result.h"

namespace computed::expr::jsonlogic {

// Apply, also handing back the evaluated result (whether or not it could be
// written), for callers that would otherwise read the written text back.
util::Result<json::Value> ApplyAndWrite(std::string_view rule, std::string_view data, std::string& sink,
                                        const Limits& limits);

}  // namespace computed::expr::jsonlogic
