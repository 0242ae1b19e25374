#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "util/result.h"

namespace computed::expr::script {

// Runs `script` (which defines a global function handler) with `args`; the id
// is the MD5 of the text.
util::Result<json::Value> Run(std::string_view script, const std::vector<json::Value>& args);

// Runs `script` with `args` in the interpreter cached under `id`, preparing
// one (libraries, globals, the script itself) when none is cached.
util::Result<json::Value> RunByIdAndScript(std::string_view id, std::string_view script,
                                           const std::vector<json::Value>& args);

// The time limit of every call (default 10 s).
void SetTimeLimit(std::chrono::milliseconds limit);

}  // namespace computed::expr::script
