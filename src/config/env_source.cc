/*
 * Turns NAME=value entries into a tree of nested settings. Load filters each entry and adjusts its
 * name, then SetPath files the value under the name's dotted path. Values stay text; no type is
 * chosen here.
 */
#include "config/env_source.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "config/decryption_key.h"

namespace computed::config {
namespace {

void SetPath(json::Object& root, std::string_view path, std::string value) {
  json::Object* current = &root;
  while (true) {
    size_t dot = path.find('.');
    std::string key(path.substr(0, dot));
    if (dot == std::string_view::npos) {
      current->insert_or_assign(std::move(key), json::Value(std::move(value)));
      return;
    }
    json::Value& next = (*current)[key];
    // A text already stored at an inner step gives way to an object: after "A=1", "A.B=2" leaves
    // only {"A":{"B":"2"}}.
    if (!next.is_object()) next = json::Value(json::Object());
    current = &next.as_object();
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

util::Result<json::Object> EnvironmentSource::Load() {
  const char* const* environment = environment_ != nullptr ? environment_ : environ;
  json::Object settings;
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    // Only the first "=" splits, so "A=b=c" gives the value "b=c".
    size_t equals = variable.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = variable.substr(0, equals);
    if (name == kKeyVariable || name == kKeyFileVariable) continue;
    if (names_ == EnvNames::kWithoutLeadingUnderscore && name.starts_with('_')) name.remove_prefix(1);
    if (name.empty()) continue;
    SetPath(settings, name, std::string(variable.substr(equals + 1)));
  }
  return settings;
}

}  // namespace computed::config
