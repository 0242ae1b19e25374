#include "store/cron/schedule.h"

#include <time.h>

#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "util/format.h"

namespace computed::store::cron {
namespace {

// Bit 63 of a field marks "*" or "?": the day-of-month and day-of-week fields
// then combine with AND instead of OR.
constexpr uint64_t kAny = uint64_t{1} << 63;

struct Bounds {
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // names[i] stands for min+i
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSeconds{0, 59, nullptr};
constexpr Bounds kMinutes{0, 59, nullptr};
constexpr Bounds kHours{0, 23, nullptr};
constexpr Bounds kDaysOfMonth{1, 31, nullptr};
constexpr Bounds kMonths{1, 12, &kMonthNames};
constexpr Bounds kDaysOfWeek{0, 6, &kDayNames};

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

util::Result<int> ParseNumber(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return util::Errorf("failed to parse int from %s", std::string(text));
  }
  return value;
}

util::Result<int> ParseValue(std::string_view text, const Bounds& bounds) {
  if (bounds.names != nullptr) {
    std::string lower = Lower(text);
    for (size_t i = 0; i < bounds.names->size(); ++i) {
      if (!(*bounds.names)[i].empty() && (*bounds.names)[i] == lower) return bounds.min + static_cast<int>(i);
    }
  }
  return ParseNumber(text);
}

// One comma-separated piece of a field: "*", "?", "a", "a-b", each with an
// optional "/step".
util::Result<uint64_t> ParseRange(std::string_view text, const Bounds& bounds) {
  auto range_and_step = Split(text, '/');
  if (range_and_step.size() > 2) return util::Errorf("too many slashes: %s", std::string(text));
  auto low_and_high = Split(range_and_step[0], '-');
  if (low_and_high.size() > 2) return util::Errorf("too many hyphens: %s", std::string(text));

  int start = 0;
  int end = 0;
  uint64_t extra = 0;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    if (low_and_high.size() == 2) return util::Errorf("a range cannot start with any: %s", std::string(text));
    start = bounds.min;
    end = bounds.max;
    extra = kAny;
  } else {
    auto low = ParseValue(low_and_high[0], bounds);
    if (!low.ok()) return low.error();
    start = end = *low;
    if (low_and_high.size() == 2) {
      auto high = ParseValue(low_and_high[1], bounds);
      if (!high.ok()) return high.error();
      end = *high;
    }
  }

  int step = 1;
  if (range_and_step.size() == 2) {
    auto parsed = ParseNumber(range_and_step[1]);
    if (!parsed.ok()) return parsed.error();
    step = *parsed;
    // "a/n" means from a to the end of the field.
    if (low_and_high.size() == 1 && extra == 0) end = bounds.max;
    if (step > 1) extra = 0;
  }

  if (start < bounds.min) {
    return util::Errorf("beginning of range (%d) below minimum (%d): %s", start, bounds.min, std::string(text));
  }
  if (end > bounds.max) {
    return util::Errorf("end of range (%d) above maximum (%d): %s", end, bounds.max, std::string(text));
  }
  if (start > end) {
    return util::Errorf("beginning of range (%d) beyond end of range (%d): %s", start, end, std::string(text));
  }
  if (step == 0) return util::Errorf("step of range should be a positive number: %s", std::string(text));

  uint64_t bits = extra;
  for (int i = start; i <= end; i += step) bits |= uint64_t{1} << i;
  return bits;
}

util::Result<uint64_t> ParseField(std::string_view text, const Bounds& bounds) {
  uint64_t bits = 0;
  for (std::string_view piece : Split(text, ',')) {
    auto range = ParseRange(piece, bounds);
    if (!range.ok()) return range.error();
    bits |= *range;
  }
  return bits;
}

bool Has(uint64_t bits, int value) { return (bits >> value) & 1; }

// The first instant of the local day after the one of `local` (of month
// `month_step` months later, on its first day, when that is not 0), never
// before `after`.
time_t StartOfNextDay(const struct tm& local, int month_step, time_t after) {
  struct tm next = local;
  if (month_step > 0) {
    next.tm_mon += month_step;
    next.tm_mday = 1;
  } else {
    ++next.tm_mday;
  }
  next.tm_hour = next.tm_min = next.tm_sec = 0;
  next.tm_isdst = -1;
  time_t start = mktime(&next);
  return start > after ? start : after + 1;
}

// Whether the wall time of `t` was already shown once, the clocks having
// gone back since (the repeated hour at the end of daylight-saving time).
bool RepeatsAnEarlierWallTime(time_t t, const struct tm& local) {
  constexpr time_t kLongestShift = 2 * 3600;
  time_t before_shift = t - kLongestShift;
  struct tm before {};
  localtime_r(&before_shift, &before);
  const long shift = before.tm_gmtoff - local.tm_gmtoff;
  if (shift <= 0) return false;
  time_t first_time = t - shift;
  struct tm first {};
  localtime_r(&first_time, &first);
  return first.tm_yday == local.tm_yday && first.tm_hour == local.tm_hour && first.tm_min == local.tm_min &&
         first.tm_sec == local.tm_sec;
}

class FieldSchedule final : public Schedule {
 public:
  FieldSchedule(uint64_t second, uint64_t minute, uint64_t hour, uint64_t dom, uint64_t month, uint64_t dow)
      : second_(second), minute_(minute), hour_(hour), dom_(dom), month_(month), dow_(dow) {}

  // Walks forward in real time, reading each instant as local time, and
  // jumps to the start of the next second, minute, hour, day or month that
  // may match. Days and months start where the local calendar says; the
  // smaller units are counted in real time, so a daylight-saving change
  // neither skips nor repeats an instant: a schedule that runs every hour
  // keeps running through the hour that repeats when the clocks go back and
  // past the hour that is skipped when they go forward. A schedule limited
  // to some hours runs once at a repeated wall time, and not at all at a
  // skipped one.
  std::optional<TimePoint> Next(TimePoint after) const override {
    time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(after)) + 1;
    struct tm local {};
    localtime_r(&t, &local);
    const int year_limit = local.tm_year + 5;
    const bool every_hour = (hour_ & kAllHours) == kAllHours;
    for (int guard = 0; guard < 1000000; ++guard) {
      localtime_r(&t, &local);
      if (local.tm_year > year_limit) return std::nullopt;
      if (!Has(month_, local.tm_mon + 1)) {
        t = StartOfNextDay(local, 1, t);
      } else if (!DayMatches(local)) {
        t = StartOfNextDay(local, 0, t);
      } else if (!Has(hour_, local.tm_hour)) {
        t += 3600 - local.tm_min * 60 - local.tm_sec;
      } else if (!Has(minute_, local.tm_min)) {
        t += 60 - local.tm_sec;
      } else if (!Has(second_, local.tm_sec)) {
        ++t;
      } else if (!every_hour && RepeatsAnEarlierWallTime(t, local)) {
        ++t;
      } else {
        return std::chrono::system_clock::from_time_t(t);
      }
    }
    return std::nullopt;
  }

 private:
  static constexpr uint64_t kAllHours = (uint64_t{1} << 24) - 1;

  bool DayMatches(const struct tm& t) const {
    bool dom = Has(dom_, t.tm_mday);
    bool dow = Has(dow_, t.tm_wday);
    if ((dom_ & kAny) || (dow_ & kAny)) return dom && dow;
    return dom || dow;
  }

  uint64_t second_, minute_, hour_, dom_, month_, dow_;
};

// A fixed interval of whole seconds, counted from the last activation.
class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(std::chrono::seconds delay) : delay_(delay) {}
  std::optional<TimePoint> Next(TimePoint after) const override {
    return std::chrono::floor<std::chrono::seconds>(after) + delay_;
  }

 private:
  std::chrono::seconds delay_;
};

// A duration such as "300ms", "-1.5h" or "2h45m".
util::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto fail = [&] { return util::Errorf("failed to parse duration %s", std::string(text)); };
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return fail();
  long double total = 0;
  while (!rest.empty()) {
    size_t digits = 0;
    while (digits < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[digits])) || rest[digits] == '.')) {
      ++digits;
    }
    std::string number(rest.substr(0, digits));
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return fail();
    rest.remove_prefix(digits);
    size_t unit_length = 0;
    while (unit_length < rest.size() && !std::isdigit(static_cast<unsigned char>(rest[unit_length])) &&
           rest[unit_length] != '.') {
      ++unit_length;
    }
    std::string_view unit = rest.substr(0, unit_length);
    rest.remove_prefix(unit_length);
    long double scale = 0;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else {
      return fail();
    }
    total += std::stold(number) * scale;
  }
  if (total > 9.2e18L) return fail();
  auto nanos = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return negative ? -nanos : nanos;
}

util::Result<std::shared_ptr<const Schedule>> ParseDescriptor(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDescriptors = {{
      {"@yearly", "0 0 0 1 1 *"},
      {"@annually", "0 0 0 1 1 *"},
      {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"},
      {"@daily", "0 0 0 * * *"},
      {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  }};
  for (const auto& [name, fields] : kDescriptors) {
    if (text == name) return ParseSchedule(fields);
  }
  constexpr std::string_view kEvery = "@every ";
  if (text.starts_with(kEvery)) {
    auto duration = ParseDuration(text.substr(kEvery.size()));
    if (!duration.ok()) return duration.error();
    // At least one second, in whole seconds.
    auto seconds = std::max(std::chrono::floor<std::chrono::seconds>(*duration), std::chrono::seconds(1));
    return std::shared_ptr<const Schedule>(std::make_shared<EverySchedule>(seconds));
  }
  return util::Errorf("unrecognized descriptor: %s", std::string(text));
}

}  // namespace

util::Result<std::shared_ptr<const Schedule>> ParseSchedule(std::string_view text) {
  if (text.empty()) return util::Errorf("empty spec string");
  if (text[0] == '@') return ParseDescriptor(text);

  std::vector<std::string_view> fields;
  for (std::string_view piece : Split(text, ' ')) {
    // Fields may be separated by several blanks or tabs.
    for (std::string_view word : Split(piece, '\t')) {
      if (!word.empty()) fields.push_back(word);
    }
  }
  if (fields.size() != 6) {
    return util::Errorf("expected exactly 6 fields, found %d: %s", static_cast<int>(fields.size()), std::string(text));
  }
  static constexpr std::array<const Bounds*, 6> kBounds = {&kSeconds,     &kMinutes, &kHours,
                                                           &kDaysOfMonth, &kMonths,  &kDaysOfWeek};
  std::array<uint64_t, 6> bits{};
  for (size_t i = 0; i < fields.size(); ++i) {
    auto field = ParseField(fields[i], *kBounds[i]);
    if (!field.ok()) return field.error();
    bits[i] = *field;
  }
  return std::shared_ptr<const Schedule>(
      std::make_shared<FieldSchedule>(bits[0], bits[1], bits[2], bits[3], bits[4], bits[5]));
}

}  // namespace computed::store::cron
