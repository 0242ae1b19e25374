/*
 * Turns a token type into its error message text by using the enumerator's value as an index into
 * a constant table.
 */
#include "expr/formula/token.h"

#include <array>

namespace computed::expr::formula {

namespace {

// Entries follow the order of TokenType; a missing one would still compile, shifting later names
// and leaving the last empty.
constexpr std::array<std::string_view, kTokenTypeCount> kNames = {
    "end of line",
    "identifier",
    "decimal number",
    "hex number",
    "binary number",
    "octal number",
    "+",
    "-",
    "/",
    "*",
    "**",
    "%",
    "-",
    "&",
    "|",
    "^",
    "<<",
    ">>",
    "~",
    "&=",
    "|=",
    "^=",
    "<<=",
    ">>=",
    "=",
    "+=",
    "-=",
    "/=",
    "*=",
    "**=",
    "%=",
    "!=",
    "==",
    ">",
    ">=",
    "<",
    "<=",
    "(",
    ")",
    ",",
};

}  // namespace

std::string_view TypeName(TokenType type) { return kNames[static_cast<size_t>(type)]; }

}  // namespace computed::expr::formula
