// The operators that read the data: "var", "missing", "missing_some", and the
// preparation of per-element rules against the outer data.

#include <utility>

#include "expr/jsonlogic/abort.h"
#include "expr/jsonlogic/convert.h"
#include "expr/jsonlogic/evaluation.h"
#include "expr/jsonlogic/lookup.h"

namespace computed::expr::jsonlogic {
namespace {

// A name that is absent and one whose value is null count alike as missing.
bool Found(const json::Value* value) { return value != nullptr && !value->is_null(); }

// The names of `names` whose lookup in `data` gives null, in order.
json::Array MissingNames(const json::Array& names, const json::Value& data) {
  json::Array missing;
  for (const auto& name : names) {
    if (!Found(Lookup(name, data))) missing.push_back(name);
  }
  return missing;
}

}  // namespace

// A lookup that finds nothing gives null, not a failure.
json::Value Evaluation::Var(const json::Value& values, const json::Value& data) {
  const json::Value* found = Lookup(values, data);
  return found != nullptr ? Copy(*found) : json::Value();
}

json::Value Evaluation::Missing(const json::Value& values, const json::Value& data) {
  // A list is taken as the names themselves; a lone value is wrapped as a list of one name.
  if (const auto* names = values.get_if<json::Array>()) return Built(MissingNames(*names, data));
  return Built(MissingNames(json::Array{values}, data));
}

json::Value Evaluation::MissingSome(const json::Value& values, const json::Value& data) {
  const auto* list = values.get_if<json::Array>();
  if (list == nullptr || list->size() < 2) Fail("\"missing_some\" needs a count and a list of names");
  long long need = IntegerPart(ToNumber((*list)[0]));
  const auto* names = (*list)[1].get_if<json::Array>();
  if (names == nullptr) Fail("\"missing_some\" needs a list of names");
  json::Array missing = MissingNames(*names, data);
  // Names are counted by position, so a name listed twice counts twice, whether found or missing.
  long long found = static_cast<long long>(names->size() - missing.size());
  // With names a and b of which only a is found, a need of 1 gives an empty list, while a need of
  // 2 gives ["b"].
  if (found < need) return Built(std::move(missing));
  return json::Array();
}

// Rebuilds `rule` with the variables that `outer` can answer replaced by their values, so that
// what remains refers to the element. It recurses through objects and lists, with the guard held
// at each level.
json::Value Evaluation::SolveVars(const json::Value& rule, const json::Value& outer) {
  DepthGuard guard(*this);
  if (const auto* object = rule.get_if<json::Object>()) {
    json::Object prepared;
    for (const auto& [key, value] : *object) {
      if (key != "var") {
        prepared.emplace(key, SolveVars(value, outer));
        continue;
      }
      if (!value.is_string()) Fail("a \"var\" in a per-element rule must name a text");
      const std::string& name = value.as_string();
      // An empty name or one that begins with "." stays with the element.
      if (!name.empty() && name[0] != '.') {
        const json::Value* found = Lookup(value, outer);
        // The value takes the place of the whole object, not of the member: {"var": "x"} with an
        // outer x of 5 becomes 5.
        if (Found(found)) return Copy(*found);
      }
      // A name that `outer` lacks, or holds as null, is kept as a "var" to be looked up later.
      prepared.emplace(key, value);
    }
    Charge(prepared.size() * sizeof(json::Value));
    return prepared;
  }
  if (const auto* list = rule.get_if<json::Array>()) {
    // The charge comes before the reserve, so the list is accounted for before memory is taken for
    // it.
    ChargeElements(list->size());
    json::Array prepared;
    prepared.reserve(list->size());
    for (const auto& element : *list) prepared.push_back(SolveVars(element, outer));
    return prepared;
  }
  return Copy(rule);
}

}  // namespace computed::expr::jsonlogic
