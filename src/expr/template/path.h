#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace computed::expr::tmpl {

// The segments of a variable path: object keys and array indexes separated by
// "."; a "\" makes the next character part of the segment.
std::vector<std::string> SplitPath(std::string_view path);

// The value at `path` in `document`, or nullptr when a segment is missing, an
// index is out of range or the path is empty.
const json::Value* LookupPath(const json::Value& document, std::string_view path);

}  // namespace computed::expr::tmpl
