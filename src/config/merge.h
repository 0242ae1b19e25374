#pragma once

#include "json/value.h"

namespace computed::config {

// Merges `later` into `earlier`: nested maps key by key, any other value
// replaces the earlier one. Keys meet only when spelled alike.
void MergeSettings(json::Object& earlier, json::Object later);

}  // namespace computed::config
