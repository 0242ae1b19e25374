#include "json_argument.h"

#include <cstddef>

#include "util/format.h"

namespace computed::tools {
namespace {

constexpr size_t kUnknown = std::string_view::npos;

// Finds where a text stops being one JSON value by the grammar alone. Only
// runs on a text the reader has refused, to point at the place; when the
// grammar holds (bad UTF-8, nesting beyond the reader's depth) it knows no
// place.
class ErrorFinder {
 public:
  explicit ErrorFinder(std::string_view text) : text_(text) {}

  size_t Find() {
    SkipSpace();
    if (!Value(0)) return at_;
    SkipSpace();
    return at_ == text_.size() ? kUnknown : at_;  // something after the value
  }

 private:
  static constexpr int kMaxDepth = 1024;

  bool Value(int depth) {
    if (depth > kMaxDepth) return Fail(kUnknown);
    if (at_ == text_.size()) return false;
    switch (text_[at_]) {
      case '{': return Container(depth, '}', true);
      case '[': return Container(depth, ']', false);
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }

  // An object (members `"key": value`) or an array, at its opening bracket.
  bool Container(int depth, char close, bool object) {
    ++at_;
    SkipSpace();
    if (Next(close)) return true;
    for (;;) {
      if (object) {
        if (at_ == text_.size() || text_[at_] != '"' || !String()) return false;
        SkipSpace();
        if (!Next(':')) return false;
        SkipSpace();
      }
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (Next(close)) return true;
      if (!Next(',')) return false;
      SkipSpace();
    }
  }

  bool String() {
    for (++at_; at_ < text_.size(); ++at_) {
      unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\' && ++at_ == text_.size()) return false;
    }
    return false;
  }

  bool Word(std::string_view word) {
    for (char c : word) {
      if (!Next(c)) return false;
    }
    return true;
  }

  bool Number() {
    Next('-');
    if (!Next('0')) {
      if (!Digits()) return false;
    }
    if (Next('.') && !Digits()) return false;
    if (Next('e') || Next('E')) {
      if (!Next('+')) Next('-');
      if (!Digits()) return false;
    }
    return true;
  }

  bool Digits() {
    size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool Next(char c) {
    if (at_ == text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  void SkipSpace() {
    while (at_ < text_.size() && std::string_view(" \t\n\r").find(text_[at_]) != std::string_view::npos) ++at_;
  }

  bool Fail(size_t at) {
    at_ = at;
    return false;
  }

  std::string_view text_;
  size_t at_ = 0;
};

// "line 2, column 5" (columns count characters, not bytes), or "at its end".
std::string Place(std::string_view text, size_t at) {
  if (at == text.size()) return "at its end";
  int64_t line = 1;
  int64_t column = 1;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return util::Format("line %d, column %d", line, column);
}

}  // namespace

std::string BadJsonArgument(std::string_view name, std::string_view text, std::string_view reader_error) {
  size_t at = ErrorFinder(text).Find();
  if (at == kUnknown) return util::Format("the argument ‘%s’ is not valid JSON: %s", name, reader_error);
  return util::Format("the argument ‘%s’ is not valid JSON (%s): %s", name, Place(text, at), reader_error);
}

}  // namespace computed::tools
