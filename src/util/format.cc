/*
 * Turns a printf-style format and type-erased arguments into text. FormatArgs scans the format
 * once, maps each placeholder to a verb and calls the argument's append function, which ends in
 * one of the AppendFormatted overloads for the built-in kinds. Arguments are consumed strictly in
 * order, and mismatches in their number are reported inside the text instead of failing.
 */
#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace computed::util {

void AppendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest digits in exponent form first, to learn the decimal exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  auto e = sci.find('e');
  int exponent = 0;
  // from_chars rejects a leading plus but accepts a minus, so only the plus is skipped: "1e+06" is
  // read from "06" and gives 6, "1.5e-05" from "-05" and gives -5.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
    // Mantissa, then the exponent with a sign and at least two digits.
    out.append(sci.substr(0, e));
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
    return;
  }
  // The exponent is now between -4 and 5, so the plain form of the shortest digits fits easily in
  // buf.
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, fend - buf);
}

void AppendFormatted(std::string& out, std::string_view text, Verb verb) {
  if (verb == Verb::kHex) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Unsigned bytes keep the shifted index within 0 to 15 for bytes above 127 as well.
    for (unsigned char c : text) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return;
  }
  out.append(text);
}

void AppendFormatted(std::string& out, bool value, Verb) { out += value ? "true" : "false"; }

void AppendFormatted(std::string& out, int64_t value, Verb verb) {
  char buf[32];
  // A negative number in hexadecimal keeps its sign and magnitude: -255 gives "-ff", not two's
  // complement.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, verb == Verb::kHex ? 16 : 10);
  out.append(buf, end - buf);
}

void AppendFormatted(std::string& out, uint64_t value, Verb verb) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, verb == Verb::kHex ? 16 : 10);
  out.append(buf, end - buf);
}

void AppendFormatted(std::string& out, double value, Verb) { AppendFloat(out, value); }

void AppendFormatted(std::string& out, const Error& error, Verb verb) {
  out += verb == Verb::kVerbose ? error.Verbose() : error.Text();
}

namespace format_detail {

std::string FormatArgs(std::string_view format, const Arg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A percent sign at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb_char = format[++i];
    Verb verb;
    switch (verb_char) {
      case '%':
        out += '%';
        continue;
      case 's':
        verb = Verb::kString;
        break;
      case 'v':
      case 'w':
        verb = Verb::kValue;
        break;
      case 'd':
        verb = Verb::kDecimal;
        break;
      case 'x':
        verb = Verb::kHex;
        break;
      case '+':
        if (i + 1 < format.size() && format[i + 1] == 'v') {
          ++i;
          verb = Verb::kVerbose;
          break;
        }
        // A plus without a v is treated as an unknown verb: "%+d" puts out "%+", the d follows as
        // ordinary text, and no argument is consumed.
        [[fallthrough]];
      default:
        out += '%';
        out += verb_char;
        continue;
    }
    if (next >= count) {
      out += "%!";
      out += verb_char == '+' ? 'v' : verb_char;
      out += "(MISSING)";
      continue;
    }
    args[next].append(out, args[next].object, verb);
    ++next;
  }
  if (next < count) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < count; ++k) {
      if (k > next) out += ", ";
      args[k].append(out, args[k].object, Verb::kValue);
    }
    out += ')';
  }
  return out;
}

}  // namespace format_detail
}  // namespace computed::util
