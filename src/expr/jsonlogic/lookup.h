#pragma once

#include <string>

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

}  // namespace computed::expr::jsonlogic
