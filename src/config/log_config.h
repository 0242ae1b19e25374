#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/fields.h"

namespace computed::config {

// The Log section of the App settings: level, format, output and rotation of
// the process-wide logger.
struct LogConfig {
  int64_t Level = 0;            // 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace
  std::string Format;           // "json" for JSON records, anything else text
  std::string Output;           // "stdout", "stderr" or "file"
  std::string OutputFile;       // base path of the log file when Output is "file"
  int64_t MaxAge = 0;           // minutes; rotated files older than this are removed
  int64_t RotationTime = 0;     // minutes between new files
  int64_t RotationSize = 0;     // bytes after which a new file is started
  uint64_t RotationCount = 0;   // rotated files kept
  // Seconds during which a line of the data path that repeats (same text
  // before formatting, same project) is written once, the next carrying the
  // count held back; 0 or less means 60.
  int64_t RepeatPeriod = 0;
  bool EnableHook = false;      // accepted, no effect
  std::vector<std::string> HookLevels;  // accepted, no effect
  std::string Hook;             // accepted, no effect
  int64_t HookMaxThread = 0;    // accepted, no effect
  int64_t HookMaxBuffer = 0;    // accepted, no effect
};

inline const json::FieldTable<LogConfig>& JsonFields(const LogConfig*) {
  static const json::FieldTable<LogConfig> table("Log", {
                                                            json::Field<&LogConfig::Level>("Level"),
                                                            json::Field<&LogConfig::Format>("Format"),
                                                            json::Field<&LogConfig::Output>("Output"),
                                                            json::Field<&LogConfig::OutputFile>("OutputFile"),
                                                            json::Field<&LogConfig::MaxAge>("MaxAge"),
                                                            json::Field<&LogConfig::RotationTime>("RotationTime"),
                                                            json::Field<&LogConfig::RotationSize>("RotationSize"),
                                                            json::Field<&LogConfig::RotationCount>("RotationCount"),
                                                            json::Field<&LogConfig::RepeatPeriod>("RepeatPeriod"),
                                                            json::Field<&LogConfig::EnableHook>("EnableHook"),
                                                            json::Field<&LogConfig::HookLevels>("HookLevels"),
                                                            json::Field<&LogConfig::Hook>("Hook"),
                                                            json::Field<&LogConfig::HookMaxThread>("HookMaxThread"),
                                                            json::Field<&LogConfig::HookMaxBuffer>("HookMaxBuffer"),
                                                        });
  return table;
}

}  // namespace computed::config
