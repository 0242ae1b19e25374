/*
 * Finds what a variable name refers to by walking the data one path part at a time, returning
 * pointers instead of copies. Lookup sorts out the forms of a name and hands text paths to
 * LookupPath, which splits while it walks. SplitPath and LookupParts do this in two steps, so a
 * path can be split once and walked often. Both ways step through PathWalk and so select elements
 * by the same rules.
 */
#include "expr/jsonlogic/lookup.h"

#include <string_view>

#include "expr/jsonlogic/abort.h"
#include "expr/jsonlogic/convert.h"

namespace computed::expr::jsonlogic {
namespace {

// The element that one part selects in `current`; aborts when the part meets
// the wrong kind of container or indexes beyond its list.
const json::Value* Select(const json::Value& current, std::string_view key, double number) {
  // The part's number alone picks the branch, not the container, so "1" takes the second element
  // of a list but aborts on an object.
  if (number > 0) {
    const auto* list = current.get_if<json::Array>();
    if (list == nullptr) Fail("a numeric path part needs a list");
    long long index = IntegerPart(number);
    if (index >= static_cast<long long>(list->size())) Fail("a list index is out of range");
    return &(*list)[static_cast<size_t>(index)];
  }
  if (!current.is_object()) Fail("a path part needs an object");
  return current.Find(key);
}

// Walks one path part at a time; false when the walk ends at a null or
// absent element. A primitive element leaves the next part to the same
// container.
class PathWalk {
 public:
  explicit PathWalk(const json::Value& data) : current_(&data) {}

  bool Next(std::string_view key, double number) {
    const json::Value* element = Select(*current_, key, number);
    if (element == nullptr || element->is_null()) return false;
    found_ = element;
    // Only a container moves the walk on. In {"a": 5, "b": 7} the path "a.b" finds 5, stays in the
    // same object and ends at 7.
    if (element->is_array() || element->is_object()) current_ = element;
    return true;
  }
  const json::Value* found() const { return found_; }

 private:
  const json::Value* current_;
  const json::Value* found_ = nullptr;
};

const json::Value* LookupPath(std::string_view path, const json::Value& data, const json::Value* fallback) {
  PathWalk walk(data);
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    // Skipping empty parts makes "a..b" and ".a.b" the same path as "a.b".
    if (part.empty()) continue;
    if (!walk.Next(part, ParseDecimal(part))) return fallback;
  }
  return walk.found() != nullptr ? walk.found() : fallback;
}

}  // namespace

const json::Value* Lookup(const json::Value& name, const json::Value& data) {
  if (name.is_null()) return &data;
  if (name.is_number()) {
    std::string text;
    AppendNumberText(text, name.as_double());
    // The text is local, but the result points into data, so it outlives this block.
    return data.is_null() ? nullptr : LookupPath(text, data, nullptr);
  }
  const json::Value* path = &name;
  const json::Value* fallback = nullptr;
  if (const auto* list = name.get_if<json::Array>()) {
    if (list->empty()) return &data;
    // Only a list of exactly two has a default; with three or more elements the rest is ignored.
    if (list->size() == 2) fallback = &(*list)[1];
    path = &(*list)[0];
    if (!path->is_string()) Fail("a variable name must be text");
  } else if (name.is_string() && name.as_string().empty()) {
    return &data;
  }
  // Tested before the kind of the name, so over null data a name such as true gives a null result
  // instead of aborting.
  if (data.is_null()) return fallback;
  if (!path->is_string()) Fail("a variable name must be text");
  return LookupPath(path->as_string(), data, fallback);
}

// Must split exactly as LookupPath does, or the two ways would differ. Each key is a copy, so the
// parts may outlive the path text.
std::vector<PathPart> SplitPath(std::string_view path) {
  std::vector<PathPart> parts;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (!part.empty()) parts.push_back({std::string(part), ParseDecimal(part)});
  }
  return parts;
}

const json::Value* LookupParts(const std::vector<PathPart>& parts, const json::Value& data,
                               const json::Value* fallback) {
  // Null data must be handled by the caller, as Lookup does, because the first part would abort on
  // it. Without parts nothing is found, and the result is the fallback.
  PathWalk walk(data);
  for (const PathPart& part : parts) {
    if (!walk.Next(part.key, part.number)) return fallback;
  }
  return walk.found() != nullptr ? walk.found() : fallback;
}

}  // namespace computed::expr::jsonlogic
