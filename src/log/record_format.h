#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "log/level.h"

namespace computed::log {

// A named value that a record carries besides its time, level and message.
struct Field {
  std::string key;
  std::string value;
};

enum class RecordFormat {
  kText,  // time="2026-12-15T03:21:59.123+08:00" level=info msg=started version=v4.1.2 tag=__main__
  kJson,  // {"time":"2026-12-15T03:21:59.123+08:00","level":"info","msg":"started","version":"v4.1.2"}
};

// Appends one whole record, ending in a newline: the time, the level, the
// message, then the fields in their order. A field named "time", "level" or
// "msg" is written as "fields.time" (and so on) so that it cannot hide the
// record's own. Text values are quoted, Go-style, unless they consist only of
// letters, digits and "-._/@^+"; JSON strings are escaped by the JSON writer.
void AppendRecord(std::string& out, RecordFormat format, std::chrono::system_clock::time_point time, Level level,
                  std::string_view message, std::span<const Field> fields);

// Appends `time` in local time as "2006-01-02T15:04:05.000+07:00".
void AppendTime(std::string& out, std::chrono::system_clock::time_point time);

// Appends `value` as a text record shows it: bare when safe, else quoted.
void AppendTextValue(std::string& out, std::string_view value);

}  // namespace computed::log
