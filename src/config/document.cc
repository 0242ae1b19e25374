/*
 * Turns YAML or JSON text into a json::Object, so that callers handle one value type for both
 * formats. ParseDocument picks the parser by format name, which FormatOf can take from a key's
 * ending. For YAML, yaml-cpp builds the node tree and FromYaml converts it recursively, typing
 * plain scalars on the way. Syntax errors and a top level that isn't a map come back as errors.
 */
#include "config/document.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "json/reader.h"
#include "util/format.h"

namespace computed::config {
namespace {

bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> options) {
  for (auto option : options) {
    if (text == option) return true;
  }
  return false;
}

// Empty text is refused, so a bare "0x" or "-" is no number. In base 8 the upper bound is '8', so
// "0o19" fails and ends up as text.
bool AllDigits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok =
        base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c < static_cast<char>('0' + base);
    if (!ok) return false;
  }
  return true;
}

// An integer of the core schema: decimal with an optional sign, 0o octal or
// 0x hexadecimal. Values beyond 64 bits read as floats.
std::optional<json::Value> ResolveInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  int base = 10;
  // Prefixes are tested before the sign, so "-0x10" is read as decimal, fails on the x and stays
  // text. A plain leading zero has no effect: "010" is 10.
  if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits, base)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) {
    double approximate = 0;
    for (char c : digits) {
      // Setting bit 0x20 lower-cases a hex letter, so 'F' gives 15.
      int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
      approximate = approximate * base + digit;
    }
    return json::Value(negative ? -approximate : approximate);
  }
  if (!negative) {
    if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return json::Value(static_cast<int64_t>(magnitude));
    }
    // From 9223372036854775808 up, the value no longer fits int64_t and stays unsigned.
    return json::Value(magnitude);
  }
  if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    // The extra 1 admits -9223372036854775808, whose magnitude exceeds the int64_t maximum; the
    // unsigned subtraction wraps to the right bit pattern.
    return json::Value(static_cast<int64_t>(0 - magnitude));
  }
  return json::Value(-static_cast<double>(magnitude));
}

// A float of the core schema: [-+]?(.digits|digits(.digits?)?)([eE][-+]?digits)?,
// or .inf/.nan in their three spellings.
std::optional<json::Value> ResolveFloat(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (IsOneOf(body, {".inf", ".Inf", ".INF"})) {
    return json::Value(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  // Compares the whole text, sign included, so "-.nan" stays a string.
  if (IsOneOf(text, {".nan", ".NaN", ".NAN"})) return json::Value(std::numeric_limits<double>::quiet_NaN());

  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
    return i - start;
  };
  size_t whole = digits();
  size_t fraction = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    fraction = digits();
  }
  // One digit on either side of the point is enough: "1." and ".5" pass, "." is text.
  if (whole == 0 && fraction == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0;
  std::from_chars(body.data(), body.data() + body.size(), value);
  return json::Value(negative ? -value : value);
}

json::Value ResolvePlainScalar(const std::string& text) {
  if (IsOneOf(text, {"", "~", "null", "Null", "NULL"})) return json::Value();
  if (IsOneOf(text, {"true", "True", "TRUE"})) return json::Value(true);
  if (IsOneOf(text, {"false", "False", "FALSE"})) return json::Value(false);
  // Integers go first because "42" also fits the float grammar.
  if (auto integer = ResolveInteger(text)) return *integer;
  if (auto number = ResolveFloat(text)) return *number;
  return json::Value(text);
}

json::Value FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      // "?" marks a plain scalar; quoted, block and tagged scalars are text.
      if (node.Tag() == "?") return ResolvePlainScalar(node.Scalar());
      return json::Value(node.Scalar());
    case YAML::NodeType::Sequence: {
      json::Array array;
      for (const auto& element : node) array.push_back(FromYaml(element));
      return array;
    }
    case YAML::NodeType::Map: {
      json::Object object;
      // Keys become strings, so 1 is stored as "1", and a repeated key keeps its last value. A key
      // that is a map or list throws, which ParseYaml catches.
      for (const auto& member : node) object.insert_or_assign(member.first.as<std::string>(), FromYaml(member.second));
      return object;
    }
    default:
      return json::Value();
  }
}

util::Result<json::Object> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty document means no settings, not an error.
    if (!root.IsDefined() || root.IsNull()) return json::Object();
    if (!root.IsMap()) return util::Error("yaml: the top of a configuration document must be a map");
    return std::move(FromYaml(root).as_object());
  } catch (const YAML::Exception& e) {
    return util::Errorf("yaml: %s", e.what());
  }
}

util::Result<json::Object> ParseJson(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return value.error();
  if (!value->is_object()) return util::Error("json: the top of a configuration document must be an object");
  return std::move(value->as_object());
}

}  // namespace

std::string_view FormatOf(std::string_view key) {
  // Only the last dot counts: "app.prod.yaml" gives "yaml".
  size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
}

util::Result<json::Object> ParseDocument(std::string_view key, std::string_view format, std::string_view text) {
  // The match is exact, so "yml" or "JSON" ends in the error below.
  if (format == "json") return ParseJson(text);
  if (format == "yaml") return ParseYaml(text);
  return util::Errorf("unsupported key: %s format: %s", key, format);
}

}  // namespace computed::config
