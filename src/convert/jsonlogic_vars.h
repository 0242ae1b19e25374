#pragma once

// Collectors of the names a JSON-logic rule reads. A reference is a text
// under the key "var" (or "varrate"): "var.<tag ID>" or "varrate.<tag ID>"
// names a tag of the current device, "tableData.<field>" a field of the
// device record. Texts inside a list count under the key of the map entry
// that holds the list, however deep the list is nested; a nested map is
// walked with its own keys.
//
// Both collectors append each name once to `names`, which the caller passes
// empty. Maps are walked in key order, so only the set of names is defined,
// not their order.

#include <string>
#include <vector>

#include "json/value.h"

namespace computed::convert {

// Tag IDs: the piece after the first "." up to the next one ("var.t1.x"
// gives "t1", a bare "var." gives "").
void GetJsonLogicVarListPointVar(const json::Object& rule, std::vector<std::string>& names);

// Device-record fields: everything after "tableData." ("tableData.a.b" gives
// "a.b").
void GetJsonLogicVarListNode(const json::Object& rule, std::vector<std::string>& names);

}  // namespace computed::convert
