#include "config/unknown_keys.h"

#include <utility>

#include "config/merge.h"

namespace computed::config {
namespace {

// Adds the paths of the keys of `given` that `known` lacks, looking into the
// maps and lists that both hold.
void Collect(const json::Value& given, const json::Value& known, const std::string& path,
             std::vector<std::string>& unknown) {
  if (given.is_object() && known.is_object()) {
    for (const auto& [key, member] : given.as_object()) {
      std::string member_path = path + "." + key;
      const json::Value* known_member = known.Find(key);
      if (known_member == nullptr) {
        unknown.push_back(std::move(member_path));
      } else {
        Collect(member, *known_member, member_path, unknown);
      }
    }
  } else if (given.is_array() && known.is_array()) {
    const auto& elements = given.as_array();
    const auto& known_elements = known.as_array();
    for (size_t i = 0; i < elements.size() && i < known_elements.size(); ++i) {
      Collect(elements[i], known_elements[i], path + "." + std::to_string(i), unknown);
    }
  }
}

}  // namespace

std::vector<std::string> UnknownKeys(const SettingsStore& store, const Config& config) {
  // The record's JSON form has a key for every field, and every key of its
  // free maps; lower-cased as the store keeps its keys.
  auto record = json::ToValue(config.App);
  if (!record.ok() || !record->is_object()) return {};
  json::Object known;
  MergeSettings(known, std::move(record->as_object()));
  std::vector<std::string> unknown;
  Collect(json::Value(store.Section("App")), json::Value(std::move(known)), "app", unknown);
  return unknown;
}

}  // namespace computed::config
