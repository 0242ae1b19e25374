#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace computed::store::cron {

using TimePoint = std::chrono::system_clock::time_point;

// When a job runs. Times are read in the process's local time zone.
class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after `after`; nullopt when there is none
  // within the next five years (for example "30 February").
  virtual std::optional<TimePoint> Next(TimePoint after) const = 0;
};

// Reads a schedule: six fields (second, minute, hour, day of month, month,
// day of week), each "*" or "?" (any), a value, a range "a-b", a list "a,b"
// and steps "/n"; months and days of week also by their English
// three-letter names. Also the descriptors @yearly (@annually), @monthly,
// @weekly, @daily (@midnight), @hourly and "@every <duration>" with a
// duration such as "1h30m", "90s" or "1.5s". Anything else is an error.
util::Result<std::shared_ptr<const Schedule>> ParseSchedule(std::string_view text);

}  // namespace computed::store::cron
