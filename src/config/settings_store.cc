/*
 * Guards one JSON tree with a reader/writer lock: merging takes it exclusively, while reads share
 * it and hand back copies, so no caller keeps a reference into the tree once the lock is released.
 */
#include "config/settings_store.h"

#include <string>
#include <utility>

#include "config/merge.h"

namespace computed::config {

void SettingsStore::Merge(const json::Object& settings) {
  std::unique_lock lock(mutex_);
  MergeSettings(root_.as_object(), settings);
}

std::optional<json::Value> SettingsStore::Get(std::string_view path) const {
  std::shared_lock lock(mutex_);
  const json::Value* current = &root_;
  while (true) {
    // Without a dot left, substr(0, npos) is the whole rest: "App.API" looks up "app", then "api",
    // and an empty path looks up the empty key.
    size_t dot = path.find('.');
    current = current->Find(LowerKey(path.substr(0, dot)));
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
