#pragma once

// Access to the parsed form of a JSON text, shared by the value reader and the
// record decoder. Internal to the json library.

#include <simdjson.h>

#include <string_view>

#include "util/result.h"

namespace computed::json::detail {

// Parses `text` with this thread's parser; the element stays valid until the
// next call on the same thread.
util::Result<simdjson::dom::element> ParseDom(std::string_view text);

// The 64-bit float of a number element (integers converted exactly or with
// correct rounding; "-0" keeps its sign).
double DomNumber(simdjson::dom::element element);

}  // namespace computed::json::detail
