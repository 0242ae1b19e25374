#pragma once

#include <cstddef>
#include <string_view>

namespace computed::expr::jsonlogic {

// Characters of a text are Unicode code points in UTF-8; a byte that does not
// begin a valid sequence counts as one character of its own.

// Bytes of the character that begins at text[at].
size_t CharacterLength(std::string_view text, size_t at);

// Number of characters of `text`.
size_t CountCharacters(std::string_view text);

// Byte offset of the character numbered `index` (the size for `index` at or
// past the end).
size_t ByteOffset(std::string_view text, size_t index);

// `text` without the white space (Unicode White_Space) at either end.
std::string_view TrimSpace(std::string_view text);

}  // namespace computed::expr::jsonlogic
