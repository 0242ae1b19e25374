/*
 * Folds one settings tree into another under lower-case keys. MergeSettings recurses where both
 * sides hold a map; elsewhere LowerKeys normalises the incoming value, calling MergeSettings in
 * turn for maps, before it replaces the earlier one.
 */
#include "config/merge.h"

#include <utility>

namespace computed::config {
namespace {

json::Value LowerKeys(json::Value value) {
  if (value.is_object()) {
    json::Object lowered;
    // Merging into an empty map makes {"A": {"x": 1}, "a": {"y": 2}} one key "a" that holds both x
    // and y.
    MergeSettings(lowered, std::move(value.as_object()));
    return lowered;
  }
  if (value.is_array()) {
    for (auto& element : value.as_array()) element = LowerKeys(std::move(element));
  }
  return value;
}

}  // namespace

std::string LowerKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

void MergeSettings(json::Object& earlier, json::Object later) {
  for (auto& [key, value] : later) {
    std::string lower = LowerKey(key);
    auto it = earlier.find(lower);
    if (it != earlier.end() && it->second.is_object() && value.is_object()) {
      MergeSettings(it->second.as_object(), std::move(value.as_object()));
    } else {
      earlier.insert_or_assign(std::move(lower), LowerKeys(std::move(value)));
    }
  }
}

}  // namespace computed::config
