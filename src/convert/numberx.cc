/*
 * Tests whether a text is a plain decimal number and converts dynamic values to 64-bit floats, and
 * floats to integers. The document lookup passes what it finds to GetFloatNumber, so both accept
 * the same kinds and fail with the same texts, while TruncateToInt64 has no failure and saturates.
 */
#include "convert/numberx.h"

#include <cmath>
#include <limits>

#include <re2/re2.h>

namespace computed::convert {

bool IsNumber(std::string_view text) {
  // \d is ASCII-only in RE2.
  static const RE2 pattern(R"(^-?\d+(\.\d+)?$)");
  // The anchors make the partial match cover the whole text; in RE2 "$" does not match before a
  // final line break, so "12\n" fails.
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

util::Result<double> GetFloatNumber(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::kNull:
      return util::Error("该字段值为空");
    case json::Value::Kind::kInt:
      return static_cast<double>(*value.get_if<int64_t>());
    case json::Value::Kind::kFloat32:
      return static_cast<double>(*value.get_if<float>());
    case json::Value::Kind::kDouble:
      return *value.get_if<double>();
    default:
      return util::Error("该字段不是数字");
  }
}

int64_t TruncateToInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it converts.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  // Strictly less, because -2^63 itself fits and may be cast.
  if (value < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

util::Result<double> GetFloat64NumberFromMongoDB(const json::Object& document, std::string_view key) {
  const auto found = document.find(key);
  if (found == document.end()) return util::Error("该字段值为空");
  return GetFloatNumber(found->second);
}

}  // namespace computed::convert
