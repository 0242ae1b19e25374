#pragma once

#include <string_view>

#include "json/value.h"
#include "util/result.h"

namespace computed::json {

// Reads one JSON document. Every number becomes a 64-bit float; of duplicate
// keys the last one wins; malformed input, trailing garbage included, is an
// error ("json: ..."). Safe to call from any thread.
util::Result<Value> Parse(std::string_view text);

}  // namespace computed::json
