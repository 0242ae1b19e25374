#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace computed::config {

// `key` with its ASCII letters in lower case.
std::string LowerKey(std::string_view key);

// Merges `later` into `earlier` with keys lower-cased at every depth (maps
// inside lists too): keys that differ only in letter case are one key, so
// nested maps meet key by key and any other value replaces the earlier one.
// Within one map, keys that lower-case alike are merged in key order.
void MergeSettings(json::Object& earlier, json::Object later);

}  // namespace computed::config
