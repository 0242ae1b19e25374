#pragma once

#include <cstdint>
#include <string_view>

#include <spdlog/common.h>

namespace computed::log {

// Log levels by the numbers of the Log settings' `Level`: a record is written
// when its level number is at or below the configured one.
enum class Level : int64_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug" or "trace".
std::string_view LevelName(Level level);

// The nearest spdlog level, for sinks that filter or colour by level.
spdlog::level::level_enum ToSpdlogLevel(Level level);

}  // namespace computed::log
