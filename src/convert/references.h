#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Pieces of the reference syntax shared by the collectors of formulas,
// templates and JSON-logic rules.

namespace computed::convert {

// Calls `visit` with the text of every "{{...}}" placeholder of `text`, left
// to right, without overlap: the shortest run between "{{" and "}}" that
// holds no line break (the RE2 pattern "{{(.*?)}}").
void ForEachPlaceholder(std::string_view text, const std::function<void(std::string_view match)>& visit);

// The key of a placeholder: its text with every "{" and "}" removed.
std::string PlaceholderKey(std::string_view match);

// The piece after the first "." up to the next "." or the end; "" when the
// text has no ".".
std::string_view SecondDottedPiece(std::string_view text);

// Appends `name` unless an equal text is already in `names`.
void AppendOnce(std::vector<std::string>& names, std::string_view name);

}  // namespace computed::convert
