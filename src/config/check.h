#pragma once

// The check of a configuration before a start (computed --check): every
// problem that start-up would meet, each named by its key, found without
// connecting to anything. See docs/operations.md, "Checking a configuration".

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/settings_store.h"

namespace computed::config {

// One problem of a configuration. `key` is the dotted path of its key as the
// record spells it ("App.Redis.PoolSize"), empty when the problem concerns
// the file as a whole (missing, unreadable, not YAML).
struct Problem {
  std::string key;
  std::string message;
  bool operator==(const Problem&) const = default;
};

// "<key>: <message>", or the message alone without a key.
std::string ProblemLine(const Problem& problem);

struct CheckedFile {
  Config config;  // as loaded; meaningful only when `loaded`
  bool loaded = false;
  std::vector<Problem> problems;
};

// Loads `path` and the environment into `store` as start-up's first step
// does (ScanFile), without the etcd documents, and lists every problem: the
// settings start-up refuses (Validate), those it refuses only later while
// building the service (SettingProblems) and the keys it ignores
// (UnknownKeys). When the load fails (start-up stops at the first problem),
// each value that cannot be decoded or whose type is wrong is named first,
// and the settings are those of the values that load.
CheckedFile CheckFile(std::string_view path, SettingsStore& store);

// The problems of a loaded record that start-up refuses at once, while
// loading (Validate): a GoroutineCount below 1.
std::vector<Problem> LoadProblems(const Config& config);

// The problems of a loaded record: those Validate refuses at load, then
// those start-up meets only later, while building the service (an empty
// ServerName, an unknown broker or database type, no Redis address,
// conflicting rotation settings, a port out of range, etcd endpoints
// without EtcdConfig).
std::vector<Problem> SettingProblems(const Config& config);

// The problems of a store `config` was decoded from: its keys under App
// that the record has no field for.
std::vector<Problem> UnknownKeyProblems(const SettingsStore& store, const Config& config);

// `lower_path` (keys as the store keeps them, lower-cased) spelled as the
// record spells its fields; segments the record does not know (keys of free
// maps, unknown keys) are kept as given.
std::string KeyName(std::string_view lower_path);

// The non-empty secret values of `config` (every value that MaskSecrets
// hides), so that a report can leave them out.
std::vector<std::string> SecretValues(const Config& config);

}  // namespace computed::config
