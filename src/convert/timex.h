#pragma once

// Choice of the parse pattern for a date-time text of the platform's stored
// records.

#include <string>
#include <string_view>

namespace computed::convert {

// The pattern for `text`, in reference-time notation: the pattern is the
// reference moment Mon Jan 2 15:04:05 2006 written the way the text writes
// its own time. The elements used here are
//   "2006" four-digit year     "01" two-digit month   "02" two-digit day
//   "15"   24-hour hour        "04" minute            "05" second
//   ".000" a point and exactly as many fractional-second digits as zeros
// and every other character stands for itself ("T", "Z", "-", ":", " ").
//
// By the length n of the text and whether it holds a "T" and a "Z":
//   n = 4, 7, 10: "2006", "2006-01", "2006-01-02".
//   Otherwise the base is "2006-01-02", a separator ("T" when the text holds
//   one, else a blank) and "15:04:05".
//   Without "Z": n = 25 gives the base and the text's last six characters
//   (an offset such as "+08:00", copied as it stands); n < 27 otherwise the
//   base; n >= 27 the base, "." and n - 26 zeros, then the last six
//   characters.
//   With "Z": n = 20 gives the base and "Z"; n < 22 otherwise the base;
//   n >= 22 the base, "." and n - 21 zeros, then "Z".
// For example "2023-05-01T10:00:00.123Z" gives "2006-01-02T15:04:05.000Z".
std::string FormatTimeFormat(std::string_view text);

}  // namespace computed::convert
