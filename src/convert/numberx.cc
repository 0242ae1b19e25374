#include "convert/numberx.h"

#include <re2/re2.h>

namespace computed::convert {

bool IsNumber(std::string_view text) {
  // \d is ASCII-only in RE2.
  static const RE2 pattern(R"(^-?\d+(\.\d+)?$)");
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

util::Result<double> GetFloat64NumberFromMongoDB(const json::Object& document, std::string_view key) {
  const auto found = document.find(key);
  if (found == document.end()) return util::Error("该字段值为空");
  return GetFloatNumber(found->second);
}

}  // namespace computed::convert
