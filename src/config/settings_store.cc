#include "config/settings_store.h"

#include <string>
#include <utility>

#include "config/merge.h"

namespace computed::config {
namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// `value` with the keys of its maps lower-cased, inside lists too.
json::Value LowerKeys(const json::Value& value) {
  if (const auto* object = value.get_if<json::Object>()) {
    json::Object lowered;
    for (const auto& [key, member] : *object) lowered.insert_or_assign(Lower(key), LowerKeys(member));
    return lowered;
  }
  if (const auto* array = value.get_if<json::Array>()) {
    json::Array lowered;
    lowered.reserve(array->size());
    for (const auto& element : *array) lowered.push_back(LowerKeys(element));
    return lowered;
  }
  return value;
}

}  // namespace

void SettingsStore::Merge(const json::Object& settings) {
  json::Value lowered = LowerKeys(json::Value(settings));
  std::unique_lock lock(mutex_);
  MergeSettings(root_.as_object(), std::move(lowered.as_object()));
}

std::optional<json::Value> SettingsStore::Get(std::string_view path) const {
  std::shared_lock lock(mutex_);
  const json::Value* current = &root_;
  while (true) {
    size_t dot = path.find('.');
    current = current->Find(Lower(path.substr(0, dot)));
    if (current == nullptr) return std::nullopt;
    if (dot == std::string_view::npos) return *current;
    path.remove_prefix(dot + 1);
  }
}

json::Object SettingsStore::Section(std::string_view path) const {
  auto value = Get(path);
  if (!value || !value->is_object()) return {};
  return std::move(value->as_object());
}

json::Object SettingsStore::All() const {
  std::shared_lock lock(mutex_);
  return root_.as_object();
}

SettingsStore& Settings() {
  static SettingsStore store;
  return store;
}

}  // namespace computed::config
