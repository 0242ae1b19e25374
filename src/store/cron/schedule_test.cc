#include "store/cron/schedule.h"
#include "support/time_zone.h"

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace computed::store::cron {
namespace {

using computed::testing::ScopedTimeZone;

// "YYYY-MM-DD hh:mm:ss" in local time.
TimePoint Local(const std::string& text) {
  struct tm t {};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t);
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

std::string Show(std::optional<TimePoint> time) {
  if (!time) return "none";
  time_t seconds = std::chrono::system_clock::to_time_t(*time);
  struct tm t {};
  localtime_r(&seconds, &t);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(*time - std::chrono::floor<std::chrono::seconds>(*time));
  if (millis.count() != 0) return std::string(text) + "." + std::to_string(millis.count());
  return text;
}

TEST(ScheduleTest, NextActivation) {
  ScopedTimeZone zone("UTC");
  struct Case {
    const char* spec;
    const char* after;
    const char* next;
  };
  const Case cases[] = {
      // 2026-12-15 is a Tuesday.
      {"* * * * * ?", "2026-12-15 10:00:00", "2026-12-15 10:00:01"},
      {"0 0/2 * * * ?", "2026-12-15 10:00:00", "2026-12-15 10:02:00"},
      {"0 0/2 * * * ?", "2026-12-15 10:01:59", "2026-12-15 10:02:00"},
      {"0 0/2 * * * ?", "2026-12-15 10:59:30", "2026-12-15 11:00:00"},
      {"30 5 * * * *", "2026-12-15 10:05:30", "2026-12-15 11:05:30"},
      {"0 15,45 9-17 * * *", "2026-12-15 17:45:00", "2026-12-16 09:15:00"},
      {"0 0 12 * * MON-FRI", "2026-12-18 12:00:00", "2026-12-21 12:00:00"},
      {"0 0 12 * * sat", "2026-12-15 00:00:00", "2026-12-19 12:00:00"},
      {"0 0 0 31 * ?", "2027-01-31 00:00:00", "2027-03-31 00:00:00"},
      {"0 0 0 29 FEB ?", "2026-12-15 00:00:00", "2028-02-29 00:00:00"},
      {"0 0 0 30 2 ?", "2026-12-15 00:00:00", "none"},
      // Day of month and day of week both given: either matches.
      {"0 0 0 1 * 5", "2026-12-15 00:00:00", "2026-12-18 00:00:00"},
      {"0 0 0 1 * 5", "2026-11-28 00:00:00", "2026-12-01 00:00:00"},
      // A step on "*" of the day of week no longer counts as "any".
      {"0 0 0 1 * */3", "2026-12-15 00:00:00", "2026-12-16 00:00:00"},
      {"0 0 0 1 * */1", "2026-12-15 00:00:00", "2027-01-01 00:00:00"},
      {"5/20 * * * * *", "2026-12-15 10:00:45", "2026-12-15 10:01:05"},
      {"0 0 0 * * *", "2026-12-31 23:59:59", "2027-01-01 00:00:00"},
      {"@hourly", "2026-12-15 10:00:00", "2026-12-15 11:00:00"},
      {"@daily", "2026-12-15 10:00:00", "2026-12-16 00:00:00"},
      {"@midnight", "2026-12-15 10:00:00", "2026-12-16 00:00:00"},
      {"@weekly", "2026-12-15 10:00:00", "2026-12-20 00:00:00"},
      {"@monthly", "2026-12-15 10:00:00", "2027-01-01 00:00:00"},
      {"@yearly", "2026-12-15 10:00:00", "2027-01-01 00:00:00"},
      {"@annually", "2027-01-01 00:00:00", "2028-01-01 00:00:00"},
      {"@every 1h30m", "2026-12-15 10:00:00", "2026-12-15 11:30:00"},
      {"@every 90s", "2026-12-15 10:00:00", "2026-12-15 10:01:30"},
      // Whole seconds, and at least one.
      {"@every 1.5s", "2026-12-15 10:00:00", "2026-12-15 10:00:01"},
      {"@every 10ms", "2026-12-15 10:00:00", "2026-12-15 10:00:01"},
  };
  for (const Case& c : cases) {
    auto schedule = ParseSchedule(c.spec);
    ASSERT_TRUE(schedule.ok()) << c.spec << ": " << schedule.error().Text();
    EXPECT_EQ(Show((*schedule)->Next(Local(c.after))), c.next) << c.spec << " after " << c.after;
  }
}

TEST(ScheduleTest, FractionsOfASecondAreDropped) {
  ScopedTimeZone zone("UTC");
  TimePoint after = Local("2026-12-15 10:00:00") + std::chrono::milliseconds(700);
  for (const char* spec : {"* * * * * *", "@every 2s"}) {
    auto schedule = ParseSchedule(spec);
    ASSERT_TRUE(schedule.ok());
    std::optional<TimePoint> next = (*schedule)->Next(after);
    ASSERT_TRUE(next.has_value());
    EXPECT_GT(*next, after) << spec;
    EXPECT_EQ(*next, std::chrono::floor<std::chrono::seconds>(*next)) << spec;
  }
}

TEST(ScheduleTest, LocalTimeZone) {
  ScopedTimeZone zone("Asia/Shanghai");  // UTC+8, no daylight saving
  auto schedule = ParseSchedule("0 0 0 * * *");
  ASSERT_TRUE(schedule.ok());
  auto next = (*schedule)->Next(std::chrono::system_clock::from_time_t(1781000000));  // 2026-06-09 10:13:20 UTC
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*next), 1781020800);  // 2026-06-10 00:00 at UTC+8
}

TEST(ScheduleTest, BadSchedulesAreErrors) {
  const char* bad[] = {
      "",           "* * * * *",   "* * * * * * *", "60 * * * * *",  "* 60 * * * *",  "* * 24 * * *",
      "* * * 0 * *", "* * * 32 * *", "* * * * 13 *",  "* * * * * 7",   "5-1 * * * * *", "*/0 * * * * *",
      "a * * * * *", "1-2-3 * * * * *", "1/2/3 * * * * *", "-1 * * * * *", "* * * * FOO *", "@every",
      "@every x",   "@every 10",   "@fortnightly",  "*-5 * * * * *",
  };
  for (const char* spec : bad) {
    EXPECT_FALSE(ParseSchedule(spec).ok()) << '"' << spec << '"';
  }
}

}  // namespace
}  // namespace computed::store::cron
