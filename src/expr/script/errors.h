#pragma once

#include <cstdint>

#include "util/error.h"

namespace computed::expr::script {

// The codes of the script evaluator's response errors (all with HTTP status 400).
inline constexpr int64_t kStateErrorCode = 100040001;     // setting _state failed
inline constexpr int64_t kLibraryErrorCode = 100040002;   // a library failed to run
inline constexpr int64_t kScriptErrorCode = 100040003;    // the user's script failed
inline constexpr int64_t kHandlerErrorCode = 100040004;   // no function handler
inline constexpr int64_t kCallErrorCode = 100040005;      // handler threw

// A response error with `code` and HTTP status 400 wrapping `cause`.
util::Error ScriptError(int64_t code, const util::Error& cause);

// The error of a script that defines no function "handler".
util::Error HandlerError();

}  // namespace computed::expr::script
