#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "config/settings_store.h"

namespace computed::config {

// The dotted, lower-cased paths of the keys under App in `store` that the
// record `config` (decoded from it) has no field for: misspelt keys, which
// loading otherwise ignores. Keys of free maps (Metadata, Services) are the
// map's own and never unknown.
std::vector<std::string> UnknownKeys(const SettingsStore& store, const Config& config);

}  // namespace computed::config
