#include "json/plain_reader.h"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "json/node.h"

namespace computed::json::detail {
namespace {

constexpr int kMaxDepth = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A recursive-descent reader that gives up (returns false) at the first
// thing it does not take: the full reader decides about that text.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool ReadDocument(Value& out) {
    SkipSpace();
    if (!ReadValue(out, 0)) return false;
    SkipSpace();
    return p_ == end_;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool ReadValue(Value& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return ReadObject(out, depth + 1);
      case '[':
        return ReadArray(out, depth + 1);
      case '"': {
        std::string_view text;
        if (!ReadString(text)) return false;
        out = Value(std::string(text));
        return true;
      }
      case 't':
        return ReadLiteral("true", Value(true), out);
      case 'f':
        return ReadLiteral("false", Value(false), out);
      case 'n':
        return ReadLiteral("null", Value(), out);
      default:
        return ReadNumber(out);
    }
  }

  bool ReadLiteral(std::string_view literal, Value value, Value& out) {
    if (static_cast<size_t>(end_ - p_) < literal.size() || std::string_view(p_, literal.size()) != literal) return false;
    p_ += literal.size();
    out = std::move(value);
    return true;
  }

  // Printable ASCII up to the closing quote; no escapes, no control bytes,
  // nothing that would need UTF-8 checking.
  bool ReadString(std::string_view& text) {
    ++p_;  // the opening quote
    const char* start = p_;
    while (p_ != end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        text = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++p_;
    }
    return false;
  }

  // The JSON number grammar, then a correctly rounded 64-bit float, as the
  // full reader makes of every number (including "-0" and integers beyond 64
  // bits). Out of range gives up.
  bool ReadNumber(Value& out) {
    const char* start = p_;
    Take('-');
    if (Take('0')) {
      // no further digits
    } else if (p_ != end_ && IsDigit(*p_)) {
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    } else {
      return false;
    }
    if (Take('.')) {
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    if (ReadShortDecimal(start, p_, out)) return true;
    double number = 0;
    auto [ptr, error] = std::from_chars(start, p_, number);
    if (error != std::errc() || ptr != p_) return false;
    out = Value(number);
    return true;
  }

  // A number of at most 15 digits and no exponent, the usual kind: its
  // digits and its power of ten are exact floats, so one division gives the
  // correctly rounded value, as from_chars would.
  static bool ReadShortDecimal(const char* begin, const char* end, Value& out) {
    constexpr double kPowersOfTen[] = {1,    1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    bool negative = *begin == '-';
    if (negative) ++begin;
    uint64_t digits = 0;
    int count = 0;
    int fraction = -1;  // digits after the point, once there is one
    for (const char* c = begin; c != end; ++c) {
      if (*c == '.') {
        fraction = 0;
        continue;
      }
      if (!IsDigit(*c) || ++count > 15) return false;
      digits = digits * 10 + static_cast<uint64_t>(*c - '0');
      if (fraction >= 0) ++fraction;
    }
    double number = static_cast<double>(digits);
    if (fraction > 0) number /= kPowersOfTen[fraction];
    out = Value(negative ? -number : number);
    return true;
  }

  bool ReadArray(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;  // '['
    Array array;
    SkipSpace();
    if (Take(']')) {
      out = Value(std::move(array));
      return true;
    }
    while (true) {
      SkipSpace();
      if (!ReadValue(array.emplace_back(), depth)) return false;
      SkipSpace();
      if (Take(']')) break;
      if (!Take(',')) return false;
    }
    out = Value(std::move(array));
    return true;
  }

  bool ReadObject(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;  // '{'
    Object object;
    SkipSpace();
    if (Take('}')) {
      out = Value(std::move(object));
      return true;
    }
    while (true) {
      SkipSpace();
      std::string_view key;
      if (p_ == end_ || *p_ != '"' || !ReadString(key)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      // Read into the member's place. Sorted keys (the usual case) are
      // appended without a search; of duplicate keys the last one wins, as
      // reading assigns.
      Value* member;
      if (object.empty() || KeyLess(std::prev(object.end())->first, key)) {
        member = &object.emplace_hint(object.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                      std::forward_as_tuple())
                      ->second;
      } else {
        member = &object.try_emplace(std::string(key)).first->second;
      }
      if (!ReadValue(*member, depth)) return false;
      SkipSpace();
      if (Take('}')) break;
      if (!Take(',')) return false;
    }
    out = Value(std::move(object));
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool ReadPlain(std::string_view text, Value& out) { return PlainReader(text).ReadDocument(out); }

}  // namespace computed::json::detail
