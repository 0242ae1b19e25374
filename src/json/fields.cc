/*
 * Holds the parts of field-table decoding that do not depend on the record type: the wording of
 * type errors, the text conversions behind lenient decoding, and the step from JSON text to a
 * node. The Traits readers call the parsers when a string node meets a bool or number member, and
 * turn a false return into Decoder::TypeError. Unmarshal and ToValue come in through ParseNode.
 */
#include "json/fields.h"

#include <charconv>
#include <cmath>

#include "json/dom.h"

namespace computed::json {

// key_ is empty outside an Enter scope, so a failure at the top level names only the wanted type.
util::Error Decoder::TypeError(std::string_view got, std::string_view want) const {
  std::string text = "json: cannot unmarshal ";
  text += got;
  if (key_.empty()) {
    text += " into value of type ";
  } else {
    text += " into field ";
    text += record_;
    text += '.';
    text += key_;
    text += " of type ";
  }
  text += want;
  return util::Error(std::move(text));
}

namespace detail {

// Set by a Write that fails on a number and read by Marshal for its error text, since Write
// returns only a bool. One per thread, so that concurrent writers do not mix.
thread_local double last_unsupported_number = 0;

namespace {
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}
}  // namespace

bool ParseDouble(std::string_view text, double* out) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars takes no leading '+', hence the strip above, and stops at the first character that
  // does not fit: the end check is what rejects "12x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool ParseInt64(std::string_view text, int64_t* out) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool ParseUint64(std::string_view text, uint64_t* out) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool ParseBool(std::string_view text, bool* out) {
  text = Trim(text);
  // Regardless of case, as operators write them in configuration files.
  static constexpr std::string_view kTrue[] = {"1", "t", "true", "y", "yes", "on"};
  static constexpr std::string_view kFalse[] = {"0", "f", "false", "n", "no", "off"};
  auto same = [text](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  for (auto t : kTrue) {
    if (same(t)) return *out = true, true;
  }
  for (auto f : kFalse) {
    if (same(f)) return *out = false, true;
  }
  return false;
}

// Empty items are kept: "a,,b" gives "a", "", "b". An empty text gives one empty item, so the
// vector reader handles that case before calling.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    items.emplace_back(Trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

std::string ScalarText(double number) {
  std::string text;
  if (!AppendNumber(text, number)) util::AppendFloat(text, number);
  return text;
}

util::Result<ParsedNode> ParseNode(std::string_view text) {
  auto dom = ParseDom(text);
  if (!dom) return dom.error();
  // The parser of a large text moves along with the root, whose nodes live in its buffers.
  return ParsedNode{DomNode::FromElement(&dom->root), std::move(dom->own_parser)};
}

}  // namespace detail
}  // namespace computed::json
