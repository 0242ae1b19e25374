#pragma once

#include <string_view>

#include "json/value.h"
#include "util/result.h"

namespace computed::config {

// The format of a configuration document named `key`: the text after the
// last dot, empty when there is none.
std::string_view FormatOf(std::string_view key);

// Reads one configuration document, a map at its top. `format` is "json" or
// "yaml"; any other fails with "unsupported key: <key> format: <format>".
// YAML plain scalars that read as null, booleans or numbers (YAML 1.2 core
// schema) become those; quoted and block scalars stay text.
util::Result<json::Object> ParseDocument(std::string_view key, std::string_view format, std::string_view text);

}  // namespace computed::config
