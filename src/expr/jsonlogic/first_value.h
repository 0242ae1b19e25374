#pragma once

#include <string_view>

#include "json/value.h"
#include "util/result.h"

namespace computed::expr::jsonlogic {

// Reads the first JSON value of `text`, as a stream decoder does: whatever
// follows that value is not read. Errors are the JSON reader's.
util::Result<json::Value> ReadFirstValue(std::string_view text);

}  // namespace computed::expr::jsonlogic
