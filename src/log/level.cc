/*
 * Maps a Level to its name and to spdlog's scale. The scales run in opposite directions, since
 * spdlog's numbers grow with severity, so a Level must be converted and not cast.
 */
#include "log/level.h"

namespace computed::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  // Reached only by a number outside 0 to 6 cast to Level.
  return "unknown";
}

spdlog::level::level_enum ToSpdlogLevel(Level level) {
  switch (level) {
    case Level::kPanic:
    // Critical is spdlog's most severe level, so both share it.
    case Level::kFatal: return spdlog::level::critical;
    case Level::kError: return spdlog::level::err;
    case Level::kWarning: return spdlog::level::warn;
    case Level::kInfo: return spdlog::level::info;
    case Level::kDebug: return spdlog::level::debug;
    case Level::kTrace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

}  // namespace computed::log
