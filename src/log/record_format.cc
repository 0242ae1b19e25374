/*
 * Renders a log record as one line of text or JSON, appended to the caller's string without
 * clearing it. AppendRecord formats the time first, then writes time, level and message ahead of
 * the fields, renaming fields whose keys would clash with those three. Text keys and values share
 * one quoting rule, while JSON strings go through the JSON writer. The state kept between calls is
 * the per-thread text of the last second formatted.
 */
#include "log/record_format.h"

#include <ctime>

#include <fmt/format.h>

#include "json/writer.h"

namespace computed::log {
namespace {

bool IsBareTextByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

bool NeedsQuoting(std::string_view value) {
  // An empty value becomes "" so that the line still shows a value after the equals sign.
  if (value.empty()) return true;
  for (unsigned char c : value) {
    if (!IsBareTextByte(c)) return true;
  }
  return false;
}

void AppendQuotedText(std::string& out, std::string_view value) {
  out += '"';
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall
  // into the control-character branch below.
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);  // UTF-8 text stays readable
        }
    }
  }
  out += '"';
}

bool IsReservedKey(std::string_view key) { return key == "time" || key == "level" || key == "msg"; }

void AppendJsonKey(std::string& out, std::string_view key) {
  if (IsReservedKey(key)) {
    json::AppendQuoted(out, "fields." + std::string(key));
  } else {
    json::AppendQuoted(out, key);
  }
}

void AppendTextKey(std::string& out, std::string_view key) {
  // The reserved keys are plain letters, so the prefix is never followed by an opening quote.
  if (IsReservedKey(key)) out += "fields.";
  AppendTextValue(out, key);
}

// The local date, time and UTC offset of one second, kept per thread because
// converting to local time takes a process-wide lock in the C library.
struct SecondText {
  std::time_t second = -1;
  std::string date_time;  // 2006-01-02T15:04:05
  std::string offset;     // +07:00
};

// The reference points into this thread's cache and its text changes when the same thread asks for
// another second.
const SecondText& DescribeSecond(std::time_t second) {
  thread_local SecondText cache;
  if (cache.second == second) return cache;
  std::tm local{};
  localtime_r(&second, &local);
  cache.second = second;
  cache.date_time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off first so that hours and minutes are both positive: -12600 seconds gives
  // '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence -03:30.
  if (offset < 0) offset = -offset;
  cache.offset = fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset % 3600 / 60);
  return cache;
}

}  // namespace

void AppendTime(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<milliseconds>(time.time_since_epoch());
  // Rounding down keeps the milliseconds between 0 and 999 before 1970 too: -1500 ms becomes
  // second -2 plus 500 ms.
  auto second = floor<seconds>(since_epoch);
  auto millis = (since_epoch - second).count();
  const SecondText& text = DescribeSecond(static_cast<std::time_t>(second.count()));
  out += text.date_time;
  fmt::format_to(std::back_inserter(out), ".{:03}", millis);
  out += text.offset;
}

void AppendTextValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    AppendQuotedText(out, value);
  } else {
    out += value;
  }
}

void AppendRecord(std::string& out, RecordFormat format, std::chrono::system_clock::time_point time, Level level,
                  std::string_view message, std::span<const Field> fields) {
  std::string time_text;
  AppendTime(time_text, time);
  if (format == RecordFormat::kJson) {
    out += "{\"time\":";
    json::AppendQuoted(out, time_text);
    out += ",\"level\":";
    json::AppendQuoted(out, LevelName(level));
    out += ",\"msg\":";
    json::AppendQuoted(out, message);
    for (const Field& field : fields) {
      out += ',';
      AppendJsonKey(out, field.key);
      out += ':';
      json::AppendQuoted(out, field.value);
    }
    out += "}\n";
    return;
  }
  out += "time=";
  // The colons in the time are not bare bytes, so this value comes out quoted.
  AppendTextValue(out, time_text);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendTextValue(out, message);
  for (const Field& field : fields) {
    out += ' ';
    AppendTextKey(out, field.key);
    out += '=';
    AppendTextValue(out, field.value);
  }
  out += '\n';
}

}  // namespace computed::log
