#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace computed::expr::jsonlogic {

// The value that a "var" name refers to in `data`, or its default.
//
// The name is null or the empty text (the whole data), a number (read as its
// text), a text path, or a list: empty (the whole data), [name] or
// [name, default]. A path is split at ".", empty parts skipped; a part whose
// number is above 0 indexes a list, any other part ("0" too) is an object
// key. A null or absent element gives the default at once; a primitive
// element leaves the next part to be looked up in the same container.
//
// Returns a pointer into `data` or `name`, or nullptr for a null result.
// Aborts on a name that is not text, on a part that meets the wrong kind of
// container, and on an index outside its list.
const json::Value* Lookup(const json::Value& name, const json::Value& data);

// One part of a text path, read once: its number decides whether it indexes a
// list (above 0) or names an object key.
struct PathPart {
  std::string key;
  double number = 0;
};

// The parts of a text path, empty parts left out.
std::vector<PathPart> SplitPath(std::string_view path);

// What Lookup gives for a text path already split, in data that is not null:
// the element found, or `fallback`.
const json::Value* LookupParts(const std::vector<PathPart>& parts, const json::Value& data,
                               const json::Value* fallback);

}  // namespace computed::expr::jsonlogic
