#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace computed::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 15];
  out += kHex[(code >> 8) & 15];
  out += kHex[(code >> 4) & 15];
  out += kHex[code & 15];
}

// Length of the valid UTF-8 sequence at text[i], or 0 when invalid.
size_t Utf8Length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t n = text.size() - i;
  auto cont = [&](size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Bytes that are not copied as they are: control characters, '"', '\\',
// '<', '>', '&' and every non-ASCII byte (checked for valid UTF-8).
constexpr auto kSpecial = [] {
  std::array<bool, 256> special{};
  for (int c = 0; c < 256; ++c) {
    special[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return special;
}();

// The first byte at or after `i` that is not copied as it is, or the end:
// eight bytes at a time while all of them are plain.
size_t SkipPlain(std::string_view text, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // High bit of every byte of x that is zero.
  auto zero_bytes = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    uint64_t special = (x & kHigh) | ((x - kOnes * 0x20) & ~x & kHigh) | zero_bytes(x ^ (kOnes * '"')) |
                       zero_bytes(x ^ (kOnes * '\\')) | zero_bytes(x ^ (kOnes * '<')) | zero_bytes(x ^ (kOnes * '>')) |
                       zero_bytes(x ^ (kOnes * '&'));
    if (special != 0) break;
  }
  while (i < text.size() && !kSpecial[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// Appends `value` in plain notation when it is the nearest double of a
// decimal with at most 15 significant digits, as most measured values are;
// false (nothing appended) otherwise. Such a decimal is unique at its scale,
// and the smallest scale that reads back to `value` gives the shortest
// round-trip form, so the text is the one the general algorithm would write,
// found without it.
bool AppendShortDecimal(std::string& out, double value) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10,
                                      1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21};
  constexpr double kLimit = 1e15;  // 15 significant digits; every integer below is exact
  double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-6 && magnitude < kLimit)) return false;
  for (size_t scale = 0; scale < std::size(kPow10); ++scale) {
    double exact = magnitude * kPow10[scale];
    double scaled = std::nearbyint(exact);
    if (scaled >= kLimit) return false;
    // At the right scale the product is within 0.25 of the digits (rounding
    // errors stay far below); skip the division elsewhere.
    if (std::fabs(exact - scaled) > 0.25) continue;
    // Division of exact operands rounds correctly: this is reading the decimal.
    if (scaled / kPow10[scale] != magnitude) continue;
    auto digits = static_cast<uint64_t>(scaled);
    if (scale > 0 && digits % 10 == 0) return false;  // not the shortest; cannot happen, but be sure
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, digits);
    size_t length = end - buf;
    if (value < 0) out += '-';
    if (length <= scale) {
      out += "0.";
      out.append(scale - length, '0');
      out.append(buf, length);
    } else {
      out.append(buf, length - scale);
      if (scale > 0) {
        out += '.';
        out.append(buf + length - scale, scale);
      }
    }
    return true;
  }
  return false;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  size_t i = SkipPlain(text, 0);
  if (i == text.size()) {  // the usual case: nothing to escape
    size_t at = out.size();
    out.resize(at + text.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    std::memcpy(p + 1, text.data(), text.size());
    p[text.size() + 1] = '"';
    return;
  }
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t start = 0;  // first byte not yet copied
  auto flush = [&] { out.append(text.data() + start, i - start); };
  while (i < text.size()) {
    i = SkipPlain(text, i);
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t len = Utf8Length(text, i);
      if (len == 0) {
        flush();
        out += "\\ufffd";
        start = ++i;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        flush();
        AppendEscape(out, 0x2028 | (static_cast<unsigned char>(text[i + 2]) & 1));
        i += 3;
        start = i;
        continue;
      }
      i += len;
      continue;
    }
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      default: break;
    }
    if (escape != nullptr) {
      flush();
      out += escape;
      start = ++i;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      flush();
      AppendEscape(out, c);
      start = ++i;
    } else {
      ++i;
    }
  }
  flush();
  out += '"';
}

bool AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char buf[64];
  double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // to_chars writes at least two exponent digits ("1e-07"); keep one.
    std::string_view text(buf, end - buf);
    auto e = text.find('e');
    out.append(text.substr(0, e + 2));
    std::string_view digits = text.substr(e + 2);
    if (digits.size() == 2 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
    return true;
  }
  if (AppendShortDecimal(out, value)) return true;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, end - buf);
  return true;
}

bool AppendValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return true;
    case Value::Kind::kBool:
      out += value.as_bool() ? "true" : "false";
      return true;
    case Value::Kind::kInt:
      util::AppendFormatted(out, *value.get_if<int64_t>(), util::Verb::kDecimal);
      return true;
    case Value::Kind::kUint:
      util::AppendFormatted(out, *value.get_if<uint64_t>(), util::Verb::kDecimal);
      return true;
    case Value::Kind::kFloat32: {
      // A 32-bit float is written with the shortest digits of its own width.
      float f = *value.get_if<float>();
      if (!std::isfinite(f)) return false;
      char buf[32];
      float magnitude = std::fabs(f);
      auto format = magnitude != 0 && (magnitude < 1e-6f || magnitude >= 1e21f) ? std::chars_format::scientific
                                                                               : std::chars_format::fixed;
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, format);
      out.append(buf, end - buf);
      return true;
    }
    case Value::Kind::kDouble:
      return AppendNumber(out, *value.get_if<double>());
    case Value::Kind::kString:
      AppendQuoted(out, value.as_string());
      return true;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        if (!AppendValue(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case Value::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, key);
        out += ':';
        if (!AppendValue(out, member)) return false;
      }
      out += '}';
      return true;
    }
  }
  return true;
}

util::Error UnsupportedValueError(double value) {
  std::string text = "json: unsupported value: ";
  util::AppendFloat(text, value);
  return util::Error(std::move(text));
}

namespace {

// The first NaN or infinity inside `value`.
double FindNonFinite(const Value& value) {
  if (value.is_number() && !std::isfinite(value.as_double())) return value.as_double();
  if (const auto* array = value.get_if<Array>()) {
    for (const auto& element : *array) {
      double bad = FindNonFinite(element);
      if (!std::isfinite(bad)) return bad;
    }
  }
  if (const auto* object = value.get_if<Object>()) {
    for (const auto& [key, member] : *object) {
      double bad = FindNonFinite(member);
      if (!std::isfinite(bad)) return bad;
    }
  }
  return 0;
}

}  // namespace

util::Result<std::string> Marshal(const Value& value) {
  std::string out;
  if (!AppendValue(out, value)) return UnsupportedValueError(FindNonFinite(value));
  return out;
}

std::string Indent(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out += '\n';
    for (int k = 0; k < depth; ++k) out.append(indent);
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace computed::json
