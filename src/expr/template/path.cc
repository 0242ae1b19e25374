/*
 * Splits dotted variable paths and follows them through a JSON document, one object key or array
 * index per segment, handing back a pointer into that document, which must outlive it.
 */
#include "expr/template/path.h"

#include <charconv>

namespace computed::expr::tmpl {

std::vector<std::string> SplitPath(std::string_view path) {
  // Starting with one segment keeps empty ones: "a..b" gives "a", "", "b", and an empty path gives
  // a single "".
  std::vector<std::string> segments(1);
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // A backslash at the very end has nothing to escape and is kept as text.
    if (c == '\\' && i + 1 < path.size()) {
      segments.back() += path[++i];
    } else if (c == '.') {
      segments.emplace_back();
    } else {
      segments.back() += c;
    }
  }
  return segments;
}

const json::Value* LookupPath(const json::Value& document, std::string_view path) {
  // Without this check, an empty path would look up the key "".
  if (path.empty()) return nullptr;
  const json::Value* at = &document;
  for (const std::string& segment : SplitPath(path)) {
    if (at->is_object()) {
      at = at->Find(segment);
    } else if (at->is_array()) {
      size_t index = 0;
      auto [end, error] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
      // The entire segment must be a number: "1x" stops early and "-1" does not parse as unsigned,
      // so both count as missing.
      if (segment.empty() || error != std::errc() || end != segment.data() + segment.size() ||
          index >= at->as_array().size()) {
        return nullptr;
      }
      at = &at->as_array()[index];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

}  // namespace computed::expr::tmpl
