#pragma once

// Text conversion of dynamic values, reference extraction from formulas and
// message templates, and deep copy. All functions are pure and may be called
// from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace computed::convert {

// The text of a scalar value: "" for null, "true"/"false", integers in
// decimal, texts as they are, floats (a 32-bit one widened first) in plain
// positional notation with the fewest digits that read back to the same
// 64-bit value ("1000000000000000000000" for 1e21, "-0" for negative zero),
// "NaN", "+Inf", "-Inf". Lists and maps give "".
std::string InterfaceTypeToString(const json::Value& value);

// The texts of a list's elements, in order. Empty texts are kept; elements
// whose text is empty for another reason (null, lists, maps) are dropped.
// When nothing is kept the list is absent (written as JSON null), not empty.
std::optional<std::vector<std::string>> InterfaceListToStringList(const json::Array& values);

// A copy that shares nothing with `value`: maps and lists are copied member
// by member.
json::Value DeepCopy(const json::Value& value);

// The tag IDs a formula reads: the keys of its "{{...}}" placeholders (braces
// removed) that begin neither with "systemVar." nor with "tableData.", each
// once, in order of first appearance.
std::vector<std::string> FormulaLogicMappingTagID(std::string_view formula);

// The device-record fields a formula reads: for placeholder keys beginning
// "tableData.", the piece after the first "." up to the next one
// ({{tableData.a.b}} gives a), each once, in order of first appearance.
std::vector<std::string> FormulaLogicMappingNodeProp(std::string_view formula);

// Fills a message template: every "{{key}}" placeholder is replaced by the
// text of mapping[key] (InterfaceTypeToString), or by "" when the key is
// absent. Keys are not trimmed.
std::string TemplateVariableMapping(std::string_view tmpl, const json::Object& mapping);

}  // namespace computed::convert
