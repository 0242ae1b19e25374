#pragma once

#include <string>
#include <string_view>

namespace computed::tools {

// The message for an argument that is not valid JSON: which argument, where
// the text stops being JSON (line and column, counted in characters from 1),
// and the reader's own complaint, for example
//   "the argument ‘data’ is not valid JSON (line 1, column 7): json: TAPE_ERROR: ..."
std::string BadJsonArgument(std::string_view name, std::string_view text, std::string_view reader_error);

}  // namespace computed::tools
