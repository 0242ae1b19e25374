/*
 * Finds "{{...}}" placeholders and takes reference texts apart for the collectors.
 * ForEachPlaceholder hands each match, braces included, to a callback, and PlaceholderKey reduces
 * such a match to its key. The string views passed or returned here point into the caller's text
 * and are valid only as long as it is.
 */
#include "convert/references.h"

#include <re2/re2.h>

#include <algorithm>

namespace computed::convert {

namespace {

// Latin-1 mode: "." takes any byte but a line break, so texts that are not
// valid UTF-8 still match, and the braces are single bytes either way.
const RE2& PlaceholderPattern() {
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return RE2("{{(.*?)}}", options);
  }();
  return pattern;
}

}  // namespace

void ForEachPlaceholder(std::string_view text, const std::function<void(std::string_view match)>& visit) {
  const RE2& pattern = PlaceholderPattern();
  const re2::StringPiece input(text.data(), text.size());
  size_t position = 0;
  re2::StringPiece match;
  while (position < text.size() && pattern.Match(input, position, text.size(), RE2::UNANCHORED, &match, 1)) {
    visit(std::string_view(match.data(), match.size()));
    // Continues just behind the match. A match has at least its four braces, so the position
    // always grows: in "{{a}}+{{b}}" it goes from 0 to 5 and then to 11, the end.
    position = static_cast<size_t>(match.data() - text.data()) + match.size();
  }
}

std::string PlaceholderKey(std::string_view match) {
  std::string key;
  key.reserve(match.size());
  for (char c : match) {
    // Drops braces anywhere, not just the outer pairs, so the match "{{{a}}" also gives a.
    if (c != '{' && c != '}') key += c;
  }
  return key;
}

std::string_view SecondDottedPiece(std::string_view text) {
  const size_t first = text.find('.');
  if (first == std::string_view::npos) return {};
  const std::string_view rest = text.substr(first + 1);
  return rest.substr(0, rest.find('.'));
}

void AppendOnce(std::vector<std::string>& names, std::string_view name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

}  // namespace computed::convert
