#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "json/fields.h"
#include "json/value.h"
#include "util/result.h"

namespace computed::config {

// The process-wide key/value store of settings that every configuration
// source is merged into and the record is decoded from. Keys are
// case-insensitive: the store keeps them lower-cased, at every depth. Paths
// are keys joined by dots ("App.API"). Filled on the start-up thread, then
// read from any thread.
class SettingsStore {
 public:
  // Merges `settings` in: nested maps are merged key by key, any other value
  // replaces what the store holds at its key.
  void Merge(const json::Object& settings);

  // The value at a dotted path, or nothing when absent.
  std::optional<json::Value> Get(std::string_view path) const;

  // The map at a dotted path, its keys lower-cased; empty when absent or
  // not a map.
  json::Object Section(std::string_view path) const;

  // Everything the store holds.
  json::Object All() const;

  // Decodes the whole store into `target` leniently: numbers and booleans
  // may be given as text, a list of texts as one comma-separated text.
  template <class T>
  util::Status Decode(T& target) const {
    std::shared_lock lock(mutex_);
    return json::Decode(root_, target, json::DecodeOptions{.lenient = true});
  }

  // Decodes the section at a dotted path into `target`, as Decode does.
  template <class T>
  util::Status DecodeSection(std::string_view path, T& target) const {
    return json::Decode(json::Value(Section(path)), target, json::DecodeOptions{.lenient = true});
  }

 private:
  mutable std::shared_mutex mutex_;
  json::Value root_ = json::Value(json::Object());
};

// The store of the process.
SettingsStore& Settings();

}  // namespace computed::config
