#include "expr/jsonlogic/first_value.h"

#include "json/reader.h"

namespace computed::expr::jsonlogic {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipDigits(std::string_view text, size_t i) {
  while (i < text.size() && IsDigit(text[i])) ++i;
  return i;
}

// The end of the number that begins at text[i]: the longest prefix that is a
// JSON number.
size_t NumberEnd(std::string_view text, size_t i) {
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else {
    i = SkipDigits(text, i);
  }
  if (i + 1 < text.size() && text[i] == '.' && IsDigit(text[i + 1])) i = SkipDigits(text, i + 1);
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t k = i + 1;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    if (k < text.size() && IsDigit(text[k])) i = SkipDigits(text, k);
  }
  return i;
}

// The end of the first value of `text`, judged by its brackets, strings and
// literals only (the reader checks the rest); npos when it does not end.
size_t FirstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) return std::string_view::npos;
  char first = text[i];
  if (first == '-' || IsDigit(first)) return NumberEnd(text, i);
  for (std::string_view literal : {"true", "false", "null"}) {
    if (text.substr(i, literal.size()) == literal) return i + literal.size();
  }
  size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::string_view::npos;
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

util::Result<json::Value> ReadFirstValue(std::string_view text) {
  auto whole = json::Parse(text);
  if (whole.ok()) return whole;
  // Perhaps the text holds more than one value: read only the first.
  size_t end = FirstValueEnd(text);
  if (end == std::string_view::npos || end >= text.size()) return whole;
  return json::Parse(text.substr(0, end));
}

}  // namespace computed::expr::jsonlogic
