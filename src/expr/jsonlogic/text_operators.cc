// "cat" and "substr".

#include <algorithm>
#include <string>
#include <utility>

#include "expr/jsonlogic/abort.h"
#include "expr/jsonlogic/convert.h"
#include "expr/jsonlogic/evaluation.h"
#include "expr/jsonlogic/utf8.h"

namespace computed::expr::jsonlogic {

// With a list, the elements are joined first and the result is trimmed once, so space between
// elements survives: ["  a", " b "] gives "a b".
json::Value Evaluation::Cat(json::Value values) {
  // A text is returned as it is, untrimmed.
  if (values.is_string()) return values;
  std::string text;
  if (const auto* list = values.get_if<json::Array>()) {
    for (const auto& element : *list) AppendString(text, element);
  } else {
    AppendString(text, values);
  }
  // The view points into `text`, so its size is compared before `text` is given up as the result.
  std::string_view trimmed = TrimSpace(text);
  Charge(trimmed.size());
  if (trimmed.size() == text.size()) return text;
  return std::string(trimmed);
}

json::Value Evaluation::Substr(const json::Value& values) {
  const auto* list = values.get_if<json::Array>();
  if (list == nullptr || list->size() < 2) Fail("\"substr\" needs a text and a start");
  std::string text = ToString((*list)[0]);
  long long n = static_cast<long long>(CountCharacters(text));

  long long start = IntegerPart(ToNumber((*list)[1]));
  // A negative start counts from the end: -2 in "hello" becomes 3, and the default length then
  // gives "lo".
  if (start < 0) start += n;
  long long length = list->size() == 3 ? IntegerPart(ToNumber((*list)[2])) : n;
  // A negative length names an end counted from the end of the text: "hello" with 1 and -2 ends at
  // 3 and gives "el".
  long long end = length < 0 ? n + length : start + length;
  if (start < 0) {
    long long negative_start = start;
    start = end;
    end = n - negative_start;
  }
  end = std::min(end, n);
  start = std::min(start, n);
  if (start < 0 || start > end) Fail("\"substr\" is out of range");

  // Here 0 <= start <= end <= n holds, so the casts keep their values. The second offset is
  // counted from `from`, not from the beginning of the text.
  size_t from = ByteOffset(text, static_cast<size_t>(start));
  size_t to = from + ByteOffset(std::string_view(text).substr(from), static_cast<size_t>(end - start));
  Charge(to - from);
  return text.substr(from, to - from);
}

}  // namespace computed::expr::jsonlogic
