#pragma once

// A reader for the plainest JSON texts, internal to the json library.

#include <string_view>

#include "json/value.h"

namespace computed::json::detail {

// Reads a text that holds one plain JSON value into `out`: texts of printable ASCII
// without escapes, numbers, literals, and lists and objects nested at most
// 64 deep. Gives what the full reader gives for such a text, built directly
// and without its set-up, which dominates for the small documents of
// messages and rules. Anything else, malformed text included, gives false,
// for the full reader to read or refuse (`out` is then unspecified).
bool ReadPlain(std::string_view text, Value& out);

}  // namespace computed::json::detail
