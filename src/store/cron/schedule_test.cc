/*
 * Checks ParseSchedule and Schedule::Next against activation times written out by hand. Local
 * turns wall-clock text into a TimePoint and Show turns a result back into text, both in the zone
 * in force, so a test sets its ScopedTimeZone before it calls either. The daylight saving test
 * starts from Unix seconds instead, because a wall time in the repeated hour names two instants.
 * Most rows ask for one activation; the daylight saving rows feed each result back in as the next
 * starting time.
 */
#include "store/cron/schedule.h"
#include "support/time_zone.h"

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace computed::store::cron {
namespace {

using computed::testing::ScopedTimeZone;

// "YYYY-MM-DD hh:mm:ss" in local time.
TimePoint Local(const std::string& text) {
  // Zeroed first, because strptime sets just the fields its format names and mktime reads others
  // too.
  struct tm t {};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t);
  // -1 makes mktime find out for itself whether daylight saving applies on that date. A 0 would
  // claim standard time and put a summer time in New York one hour off.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

// Gives "none" for an absent time, so a table row can expect that with a plain string. A result
// that is off the whole second gets its milliseconds appended and so fails to match the expected
// text.
std::string Show(std::optional<TimePoint> time) {
  if (!time) return "none";
  time_t seconds = std::chrono::system_clock::to_time_t(*time);
  struct tm t {};
  localtime_r(&seconds, &t);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
  // Subtracting the floor leaves the part past the whole second: 10:00:00.700 gives 700, and a
  // whole second gives 0.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(*time - std::chrono::floor<std::chrono::seconds>(*time));
  if (millis.count() != 0) return std::string(text) + "." + std::to_string(millis.count());
  return text;
}

// UTC has no clock changes, so the rows test the calendar rules alone. Several start on a time
// that matches already, such as 10:05:30 for "30 5 * * * *", to show that the result is strictly
// later: 11:05:30.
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
    // ASSERT leaves the test at the first schedule that fails to parse, since the next line
    // dereferences the result. The EXPECT below lets the remaining rows run.
    ASSERT_TRUE(schedule.ok()) << c.spec << ": " << schedule.error().Text();
    EXPECT_EQ(Show((*schedule)->Next(Local(c.after))), c.next) << c.spec << " after " << c.after;
  }
}

TEST(ScheduleTest, FractionsOfASecondAreDropped) {
  ScopedTimeZone zone("UTC");
  // Starting at 10:00:00.700, simply adding two seconds would give 10:00:02.700, which the
  // whole-second check below rejects.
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
  // The start is 18:13:20 in Shanghai, so local midnight is 20800 seconds away. Midnight in UTC
  // would come eight hours after that, at 1781049600.
  auto next = (*schedule)->Next(std::chrono::system_clock::from_time_t(1781000000));  // 2026-06-09 10:13:20 UTC
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*next), 1781020800);  // 2026-06-10 00:00 at UTC+8
}

// New York: clocks go forward from 02:00 EST to 03:00 EDT on 2027-03-14 and
// back from 02:00 EDT to 01:00 EST on 2027-11-07.
TEST(ScheduleTest, DaylightSavingChanges) {
  ScopedTimeZone zone("America/New_York");
  // Adds the zone abbreviation, which Show lacks: without it 01:00 EDT and 01:00 EST on 7 November
  // would read the same.
  auto show = [](TimePoint time) {
    time_t seconds = std::chrono::system_clock::to_time_t(time);
    struct tm t {};
    localtime_r(&seconds, &t);
    char text[32];
    strftime(text, sizeof text, "%m-%d %H:%M %Z", &t);
    return std::string(text);
  };
  struct Case {
    const char* name;
    const char* spec;
    time_t after;  // Unix seconds
    std::vector<std::string> next;
  };
  const time_t kSpringDay = 1804999560;  // 2027-03-13 23:46 EST
  const time_t kFallDay = 1825552560;    // 2027-11-06 21:56 EDT
  // 01:58 EST and 03:00 EDT are two minutes apart in real time, so the two-minute schedule misses
  // no step in spring. "@hourly" leaves the hour open and therefore runs at both 01:00s in autumn,
  // unlike a schedule with a fixed hour.
  const Case cases[] = {
      {"every two minutes, clocks forward", "0 0/2 * * * ?", 1805007360,  // 01:56 EST
       {"03-14 01:58 EST", "03-14 03:00 EDT", "03-14 03:02 EDT"}},
      {"every two minutes, clocks back", "0 0/2 * * * ?", 1825566960,  // 01:56 EDT
       {"11-07 01:58 EDT", "11-07 01:00 EST", "11-07 01:02 EST"}},
      {"end of the repeated hour", "0 0/2 * * * ?", 1825570680,  // 01:58 EST
       {"11-07 02:00 EST", "11-07 02:02 EST"}},
      {"hourly, clocks forward", "@hourly", kSpringDay, {"03-14 00:00 EST", "03-14 01:00 EST", "03-14 03:00 EDT"}},
      {"hourly, clocks back", "@hourly", kFallDay,
       {"11-06 22:00 EDT", "11-06 23:00 EDT", "11-07 00:00 EDT", "11-07 01:00 EDT", "11-07 01:00 EST",
        "11-07 02:00 EST"}},
      // A fixed time runs once at a repeated wall time and not at a skipped one.
      {"daily in the skipped hour", "0 30 2 * * *", kSpringDay, {"03-15 02:30 EDT", "03-16 02:30 EDT"}},
      {"daily in the repeated hour", "0 30 1 * * *", kFallDay, {"11-07 01:30 EDT", "11-08 01:30 EST"}},
      {"daily after the change", "0 0 12 * * *", kFallDay, {"11-07 12:00 EST", "11-08 12:00 EST"}},
  };
  for (const Case& c : cases) {
    auto schedule = ParseSchedule(c.spec);
    ASSERT_TRUE(schedule.ok()) << c.name;
    std::vector<std::string> next;
    TimePoint time = std::chrono::system_clock::from_time_t(c.after);
    for (size_t i = 0; i < c.next.size(); ++i) {
      auto activation = (*schedule)->Next(time);
      ASSERT_TRUE(activation.has_value()) << c.name;
      // Strict progress matters most where the clock goes back: a wall time can repeat there, but
      // the instant must still move on.
      ASSERT_GT(*activation, time) << c.name;
      time = *activation;
      next.push_back(show(time));
    }
    EXPECT_EQ(next, c.next) << c.name;
  }
}

TEST(ScheduleTest, BadSchedulesAreErrors) {
  // Covers a wrong number of fields, values just outside their range, reversed or malformed
  // ranges, a step of 0, unknown names and durations without a unit. Day of week 7 is refused, not
  // taken as Sunday.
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
