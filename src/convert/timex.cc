/*
 * Picks a parse pattern from the text's length and its "T" and "Z" alone; the digits are never
 * checked.
 */
#include "convert/timex.h"

namespace computed::convert {

std::string FormatTimeFormat(std::string_view text) {
  const size_t n = text.size();
  if (n == 4) return "2006";
  if (n == 7) return "2006-01";
  if (n == 10) return "2006-01-02";

  const bool has_t = text.find('T') != std::string_view::npos;
  const bool has_z = text.find('Z') != std::string_view::npos;
  std::string pattern = has_t ? "2006-01-02T15:04:05" : "2006-01-02 15:04:05";

  if (!has_z) {
    if (n == 25) return pattern.append(text.substr(n - 6));
    if (n < 27) return pattern;
    // The 29 characters of "2023-05-01T10:00:00.123+08:00" give 29 - 26 = 3 zeros: the base takes
    // 19, the point 1 and the offset 6.
    return pattern.append(".").append(n - 26, '0').append(text.substr(n - 6));
  }
  if (n == 20) return pattern.append("Z");
  if (n < 22) return pattern;
  return pattern.append(".").append(n - 21, '0').append("Z");
}

}  // namespace computed::convert
