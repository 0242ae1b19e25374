#pragma once

#include <string_view>

#include "api/config.h"
#include "config/etcd_source.h"
#include "config/settings_store.h"
#include "json/value.h"
#include "util/result.h"

namespace computed::api {

// Reads the platform's remote configuration (every etcd document under
// `prefix`, then the process environment) and merges it into `store`.
util::Status MergeRemoteConfig(config::KeyValueReader& etcd, std::string_view prefix, config::SettingsStore& store);

// Completes `settings` from the remote "App.API" section (keys lower-cased,
// as the store keeps them) through a JSON round trip: the section fills the
// settings' JSON map only where it lacks a key or holds an empty value
// (nested maps key by key), and the map, keys in byte order, is decoded back
// with keys matched regardless of case, the later key winning. So "ak" or
// "timeout" fill only empty settings, while "etcdconfig" and "projectid",
// sorting after "etcdConfig" and "projectId", replace them.
util::Status MergeApiSection(const json::Object& section, Config& settings);

// Merges `from` into `into` without overriding: a key is set only where
// `into` lacks it or holds an empty value (null, false, 0, "", empty list
// or map); maps on both sides are merged key by key the same way.
void MergeWithoutOverride(json::Object& into, const json::Object& from);

}  // namespace computed::api
