/*
 * Checks the record formatter by comparing exact strings for times and single values, and by
 * parsing whole records back. The text and JSON forms of one record are held against the same list
 * of keys and values, so the two formats cannot drift apart unnoticed. Expected times depend on
 * the time zone, which the tests that compare them set for their own scope.
 */
#include "log/record_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/reader.h"
#include "support/log_helpers.h"

namespace computed::log {
namespace {

using namespace std::chrono;
using testing::FindField;
using testing::ParseTextRecord;

// Builds a UTC time point, so the tests state their input independently of the local zone.
system_clock::time_point At(int year, unsigned month, unsigned day, hours h, minutes m, seconds s, milliseconds ms) {
  return sys_days{std::chrono::year{year} / month / day} + h + m + s + ms;
}

TEST(AppendTimeTest, LocalTimeWithMillisecondsAndOffset) {
  // Every row has its own second: the formatter keeps the text of the last
  // second per thread, and the time zone never changes in a running service.
  struct Case {
    const char* tz;
    system_clock::time_point time;
    std::string want;
  };
  // In these POSIX zone strings the sign counts hours west of UTC, so "CST-8" is +08:00 and
  // "<-0330>3:30" is -03:30. The third row also crosses midnight: 03:21:57 less 3:30 is 23:51:57
  // on the day before. The small millisecond values check the padding to three digits.
  const std::vector<Case> cases = {
      {"UTC", At(2026, 12, 15, 3h, 21min, 59s, 123ms), "2026-12-15T03:21:59.123+00:00"},
      {"CST-8", At(2026, 12, 15, 3h, 21min, 58s, 7ms), "2026-12-15T11:21:58.007+08:00"},
      {"<-0330>3:30", At(2026, 12, 15, 3h, 21min, 57s, 0ms), "2026-12-14T23:51:57.000-03:30"},
      {"UTC", At(2027, 1, 1, 0h, 0min, 0s, 999ms), "2027-01-01T00:00:00.999+00:00"},
  };
  for (const auto& c : cases) {
    testing::ScopedTimeZone tz(c.tz);
    std::string out;
    AppendTime(out, c.time);
    EXPECT_EQ(out, c.want) << c.tz;
  }
}

TEST(AppendTextValueTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string value;
    std::string want;
  };
  // The row with a NUL byte passes its length, 9 = 3 + 1 + 4 + 1, because a string built from the
  // bare literal would end at the NUL.
  const std::vector<Case> cases = {
      {"v4.1.2", "v4.1.2"},
      {"__main__", "__main__"},
      {"a/b@c^d+e-f", "a/b@c^d+e-f"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"line\nnext\tcol\r", "\"line\\nnext\\tcol\\r\""},
      {std::string("nul\0bell\x07", 9), "\"nul\\x00bell\\x07\""},
      {"服务启动", "\"服务启动\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTextValue(out, c.value);
    EXPECT_EQ(out, c.want) << c.value;
  }
}

TEST(AppendRecordTest, TextAndJsonCarryTheSameContent) {
  testing::ScopedTimeZone tz("UTC");
  // Second 56 is used by no row of the time test, so the cached text of another zone cannot be
  // returned here when both tests run on one thread.
  const auto time = At(2026, 12, 15, 3h, 21min, 56s, 123ms);
  // The values cover a bare word, line breaks, a key that clashes with the message, and characters
  // that the JSON writer escapes.
  const std::vector<Field> fields = {
      {"version", "v4.1.2"},
      {"tag", "__main__"},
      {"stack", "boom\nframe one\nframe two"},
      {"msg", "a field that must not hide the message"},
      {"note", "<b>&\"quoted\"</b>"},
  };
  const std::string message = "服务启动，版本号：\"v4.1.2\"\n";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"time", "2026-12-15T03:21:56.123+00:00"},
      {"level", "warning"},
      {"msg", message},
      {"version", "v4.1.2"},
      {"tag", "__main__"},
      {"stack", "boom\nframe one\nframe two"},
      {"fields.msg", "a field that must not hide the message"},
      {"note", "<b>&\"quoted\"</b>"},
  };

  std::string text;
  AppendRecord(text, RecordFormat::kText, time, Level::kWarning, message, fields);
  // The first newline must also be the last byte, which holds only if the line breaks in the
  // message and in "stack" were escaped.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line per record: " << text;
  EXPECT_TRUE(text.starts_with("time=\"2026-12-15T03:21:56.123+00:00\" level=warning msg=")) << text;
  auto parsed = ParseTextRecord(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_EQ(*parsed, want);

  std::string json_text;
  AppendRecord(json_text, RecordFormat::kJson, time, Level::kWarning, message, fields);
  EXPECT_EQ(json_text.find('\n'), json_text.size() - 1) << json_text;
  EXPECT_NE(json_text.find("\\u003cb\\u003e\\u0026"), std::string::npos) << json_text;
  auto value = json::Parse(json_text);
  ASSERT_TRUE(value.ok()) << value.error().Text();
  ASSERT_TRUE(value->is_object());
  // Three fixed members and five fields make eight. A second "msg" member, or one lost to a clash,
  // would break the match by count or by content.
  EXPECT_EQ(value->as_object().size(), want.size());
  size_t previous = 0;
  for (const auto& [key, expected] : want) {
    const json::Value* member = value->Find(key);
    ASSERT_NE(member, nullptr) << key;
    ASSERT_TRUE(member->is_string()) << key;
    EXPECT_EQ(member->as_string(), expected) << key;
    // Keys appear in the record's order.
    size_t at = json_text.find("\"" + key + "\":");
    // The search string starts with a quote, so looking for "msg" cannot stop at "fields.msg",
    // where a dot comes before the m.
    EXPECT_GE(at, previous) << key;
    previous = at;
  }
}

TEST(AppendRecordTest, LevelNames) {
  const std::vector<std::pair<Level, std::string>> cases = {
      {Level::kPanic, "panic"}, {Level::kFatal, "fatal"}, {Level::kError, "error"}, {Level::kWarning, "warning"},
      {Level::kInfo, "info"},   {Level::kDebug, "debug"}, {Level::kTrace, "trace"},
  };
  for (const auto& [level, name] : cases) {
    std::string text;
    // The current time will do here because only the level is read back.
    AppendRecord(text, RecordFormat::kText, system_clock::now(), level, "m", {});
    auto parsed = ParseTextRecord(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_NE(FindField(*parsed, "level"), nullptr);
    EXPECT_EQ(*FindField(*parsed, "level"), name);
  }
}

}  // namespace
}  // namespace computed::log
