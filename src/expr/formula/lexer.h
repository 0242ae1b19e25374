#pragma once

#include <string_view>
#include <vector>

#include "expr/formula/token.h"
#include "util/result.h"

namespace computed::expr::formula {

// Splits a statement into tokens. The list always ends with an end-of-input
// token; "#" starts a comment that runs to the end. Number literals are not
// validated here but when they are read.
util::Result<std::vector<Token>> Lex(std::string_view text);

// Lex into `tokens`, reusing its storage (it is cleared first).
util::Status LexInto(std::string_view text, std::vector<Token>& tokens);

}  // namespace computed::expr::formula
